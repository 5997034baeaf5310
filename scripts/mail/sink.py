#!/usr/bin/python3
"""A mail sink for tests and local runs, on Debian's aiosmtpd.

Accepts every message and stores it in DIR as NNNNNN.eml (the bytes as
received, after the dot-unstuffing) beside NNNNNN.json with the envelope:
{"mail_from", "rcpt_tos", "mail_options", "auth_user", "tls"}. The .json is
written first and the .eml renamed into place last, so a reader that sees
the .eml sees both complete. Offers AUTH PLAIN and LOGIN, accepting any
credentials, also without TLS; each AUTH adds a line to DIR/auth.log
({"mechanism", "user", "tls"}, never the password). With --tls it offers
STARTTLS with that certificate. Stops on SIGTERM or SIGINT.

    sink.py --dir DIR --port N [--host H] [--tls CERT KEY]
"""

import argparse
import asyncio
import json
import os
import re
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


class Store:
    """Writes each message under the next free number."""

    def __init__(self, directory):
        self.dir = directory
        numbers = [int(n[:6]) for n in os.listdir(directory) if re.fullmatch(r"\d{6}\.eml", n)]
        self.next = max(numbers, default=0) + 1

    def place(self, name, data):
        part = os.path.join(self.dir, "." + name + ".part")
        with open(part, "wb") as f:
            f.write(data)
        os.rename(part, os.path.join(self.dir, name))

    async def handle_DATA(self, server, session, envelope):
        stem = "%06d" % self.next
        self.next += 1
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "auth_user": session.auth_data if session.authenticated else None,
            "tls": session.ssl is not None,
        }
        self.place(stem + ".json", json.dumps(meta, ensure_ascii=False).encode())
        self.place(stem + ".eml", envelope.original_content)
        return "250 OK stored as " + stem


def authenticator(directory):
    def accept(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode("utf-8", "replace")
        entry = {"mechanism": mechanism, "user": user, "tls": session.ssl is not None}
        with open(os.path.join(directory, "auth.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        return AuthResult(success=True, auth_data=user)

    return accept


async def serve(args):
    tls = None
    if args.tls:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls[0], args.tls[1])
    store = Store(args.dir)
    loop = asyncio.get_running_loop()

    def session():
        return SMTP(store, hostname="korvo-mail-sink", enable_SMTPUTF8=True, tls_context=tls,
                    auth_require_tls=False, authenticator=authenticator(args.dir), loop=loop)

    server = await loop.create_server(session, host=args.host, port=args.port)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description="Stores every message it receives.")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
