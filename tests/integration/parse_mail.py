#!/usr/bin/python3
"""Parses one stored message with Python's email package (default policy)
and prints as JSON its defects (the message's and every header's), its
subject, its recipient, its sender's display name and address and its
decoded content.

    parse_mail.py FILE.eml
"""
import email
import email.policy
import json
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
defects = [repr(d) for d in message.defects]
defects += ["%s: %r" % (name, d) for name in message.keys() for d in message[name].defects]
sender = message["From"].addresses[0]
print(json.dumps({"defects": defects, "subject": str(message["Subject"]), "to": str(message["To"]),
                  "from_name": sender.display_name, "from_address": sender.addr_spec,
                  "content_type": message.get_content_type(), "html": message.get_content()}))
