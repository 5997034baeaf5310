#!/usr/bin/python3
"""Checks of a running local cluster of scripts/cluster, through its load
balancer and its instances:

- an account registered on one instance is confirmed and signs in through
  the others, and every instance knows its access token;
- two refreshes of one refresh token sent at once to two instances: exactly
  one gets new tokens, the other 401;
- a translation changed in the database and reloaded on one instance is
  served by every instance within the refresh interval;
- accounts registered on all three instances while the mail sink is down
  each get their verification mail exactly once after it is back;
- under a steady GET load through the load balancer, one instance is killed,
  then one database node: the failed requests and the time to recover are
  printed, and no GET may fail.

The last two kill parts of the cluster; start it again afterwards. Standard
library only, run with Debian's python3:

    cluster_test.py --dir DIR [--refresh-interval 2s] [unittest options, e.g. -k Refresh]
"""

import argparse
import email
import email.policy
import http.client
import json
import os
import re
import secrets
import signal
import subprocess
import sys
import threading
import time
import unittest

HOST = "127.0.0.1"
AUTH = "/api/v1/public/auth"
PASSWORD = "Cluster-Passw0rd"
INSTANCES = (1, 2, 3)


class Cluster:
    """Where the parts of the cluster in a directory listen, as scripts/cluster lays them out."""

    def __init__(self, directory, refresh_interval):
        self.dir = directory
        self.refresh_interval = refresh_interval
        with open(os.path.join(directory, "port")) as f:
            self.base = int(f.read())

    @property
    def balancer(self):
        return self.base

    def instance(self, n):
        return self.base + n

    def pidfile_of_instance(self, n):
        return os.path.join(self.dir, "korvo%d" % n, "pid")

    def pidfile_of_node(self, n):
        return os.path.join(self.dir, "node%d" % n, "mariadbd.pid")

    def sql(self, node, statement):
        """Runs a statement as root on a node; returns its output rows."""
        socket = os.path.join(self.dir, "node%d" % node, "mariadbd.sock")
        out = subprocess.run(["mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "--user=root",
                              "-N", "-B", "korvo", "-e", statement], check=True, capture_output=True, text=True)
        return [line.split("\t") for line in out.stdout.splitlines()]

    def mail_sink(self, command):
        """Stops or starts the mail sink, as scripts/cluster runs it."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "mail", command)
        args = [script, "--dir", os.path.join(self.dir, "mail")]
        if command == "start":
            args += ["--port", str(self.base + 9)]
        subprocess.run(args, check=True, capture_output=True)

    def mails(self):
        """Every message of the mail sink, parsed."""
        folder = os.path.join(self.dir, "mail")
        for name in sorted(os.listdir(folder)):
            if name.endswith(".eml"):
                with open(os.path.join(folder, name), "rb") as f:
                    yield email.message_from_binary_file(f, policy=email.policy.default)


CLUSTER = None


# --- HTTP ------------------------------------------------------------------------

class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.msg
        self.body = response.read()

    def json(self):
        return json.loads(self.body)

    @property
    def upstream(self):
        """The instance that answered through the load balancer."""
        return self.headers.get("X-Upstream-Addr", "")

    def cookie(self, name):
        for line in self.headers.get_all("Set-Cookie") or []:
            key, _, rest = line.partition("=")
            if key == name:
                return rest.split(";", 1)[0]
        return None


def send(connection, method, path, body=None, headers=None):
    headers = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    connection.request(method, path, body=data, headers=headers)
    return Reply(connection.getresponse())


def call(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        return send(connection, method, path, body, headers)
    finally:
        connection.close()


def bearer(token):
    return {"Authorization": "Bearer " + token}


def eventually(check, seconds, step=0.1):
    """check()'s first true result within the time, else its last one."""
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(step)


def duration_seconds(text):
    match = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s|m)", text)
    if not match:
        raise ValueError("not a duration: " + text)
    return float(match[1]) * {"ms": 0.001, "s": 1, "m": 60}[match[2]]


# --- accounts ----------------------------------------------------------------------

def new_email(label):
    return "%s-%s@cluster.test" % (label, secrets.token_hex(4))


def confirmation_token(address):
    """The token of the newest confirmation mail to the address."""
    found = None
    for message in CLUSTER.mails():
        if address in str(message["To"]):
            text = message.get_body(("plain", "html")).get_content()
            match = re.search(r"verify-email\?token=([0-9a-f]{64})", text)
            found = match[1] if match else found
    return found


def register(address):
    """Registers an account and confirms it with the token of its mail, both through the load
    balancer; returns the two replies."""
    registered = call(CLUSTER.balancer, "POST", AUTH + "/register",
                      {"email": address, "password": PASSWORD, "confirm_password": PASSWORD,
                       "first_name": "Ann", "last_name": "Lee"})
    assert registered.status == 201, registered.body
    token = eventually(lambda: confirmation_token(address), 10)
    assert token, "no confirmation mail to " + address
    confirmed = call(CLUSTER.balancer, "POST", AUTH + "/complete-registration", {"token": token})
    assert confirmed.status == 201, confirmed.body
    return registered, confirmed


def login(port, address):
    reply = call(port, "POST", AUTH + "/login", {"email": address, "password": PASSWORD})
    assert reply.status == 200, reply.body
    return reply


# --- processes ---------------------------------------------------------------------

def kill(pidfile, program):
    """Kills the process of the pid file, as a lost server would end: at once."""
    with open(pidfile) as f:
        pid = int(f.read())
    with open("/proc/%d/comm" % pid) as f:
        running = f.read().strip()
    assert running == program, "%s names %s, not %s" % (pidfile, running, program)
    os.kill(pid, signal.SIGKILL)


# --- tests -------------------------------------------------------------------------

class SignInAcrossInstances(unittest.TestCase):

    def test_registration_confirmation_and_sign_in_on_different_instances(self):
        address = new_email("across")
        registered, confirmed = register(address)
        signed_in = login(CLUSTER.balancer, address)
        steps = [registered.upstream, confirmed.upstream, signed_in.upstream]
        self.assertEqual(len(set(steps)), 3, "register, confirm and login answered by %s" % steps)

        access = signed_in.json()["access_token"]
        for n in INSTANCES:
            with self.subTest(instance=n):
                me = call(CLUSTER.instance(n), "GET", AUTH + "/me", headers=bearer(access))
                self.assertEqual(me.status, 200, me.body)
                self.assertEqual(me.json()["user"]["email"], address)


class RefreshRace(unittest.TestCase):
    """Both instances find the token; their databases' cluster lets one consuming delete commit."""

    ROUNDS = 12

    def test_two_simultaneous_refreshes_on_two_instances_one_wins(self):
        address = new_email("race")
        register(address)
        token = login(CLUSTER.instance(1), address).cookie("refresh_token")
        conflicts_before = self.conflicts()
        outcomes = []
        for round_ in range(self.ROUNDS):
            pair = (INSTANCES[round_ % 3], INSTANCES[(round_ + 1) % 3])
            replies = self.refresh_at_once(token, pair)
            outcomes.append((pair, [r.status for r in replies]))
            winners = [r for r in replies if r.status == 200]
            if len(winners) != 1:
                break
            token = winners[0].cookie("refresh_token")
        print("\n  refresh race, instances and statuses per round: %s; transactions aborted by conflicts: %d" %
              (", ".join("%d%d:%s" % (a, b, "/".join(map(str, s))) for (a, b), s in outcomes),
               self.conflicts() - conflicts_before))
        for (a, b), statuses in outcomes:
            with self.subTest(instances=(a, b)):
                self.assertEqual(sorted(statuses), [200, 401])

    @staticmethod
    def conflicts():
        """Transactions that the nodes refused at commit (certification failures) or rolled back for a
        conflicting replicated one (brute-force aborts), all nodes together."""
        total = 0
        for n in INSTANCES:
            rows = CLUSTER.sql(n, "SHOW GLOBAL STATUS WHERE Variable_name IN "
                                  "('wsrep_local_cert_failures', 'wsrep_local_bf_aborts')")
            total += sum(int(value) for _, value in rows)
        return total

    @staticmethod
    def refresh_at_once(token, pair):
        """Sends the refresh to both instances on connections opened beforehand, released together."""
        start = threading.Barrier(len(pair))
        replies = [None] * len(pair)

        def refresh(i, port):
            connection = http.client.HTTPConnection(HOST, port, timeout=30)
            connection.connect()
            start.wait()
            replies[i] = send(connection, "POST", AUTH + "/refresh", headers={"Cookie": "refresh_token=" + token})
            connection.close()

        threads = [threading.Thread(target=refresh, args=(i, CLUSTER.instance(n))) for i, n in enumerate(pair)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return replies


class TranslationPropagation(unittest.TestCase):
    """A text changed on one database node, reloaded on one instance, reaches the others by their periodic check."""

    LANG, COMPONENT, KEY = 1, "product_description", "successfully_updated_fields"

    def served(self, port):
        reply = call(port, "GET", "/api/v1/translations?lang_id=%d&scope=Backend&components=%s" %
                     (self.LANG, self.COMPONENT))
        if reply.status != 200:
            return None
        return reply.json()["items"][str(self.LANG)]["Backend"][self.COMPONENT].get(self.KEY)

    def test_a_change_reloaded_on_one_instance_is_served_by_all(self):
        text = "Cluster check " + secrets.token_hex(8)
        CLUSTER.sql(3, "UPDATE korvo_translations t JOIN korvo_scopes s ON s.id = t.scope_id "
                       "JOIN korvo_components c ON c.id = t.component_id SET t.data = '%s' "
                       "WHERE t.lang_id = %d AND s.name = 'Backend' AND c.name = '%s' AND t.`key` = '%s'" %
                    (text, self.LANG, self.COMPONENT, self.KEY))
        changed = time.monotonic()
        reload = call(CLUSTER.instance(1), "GET", "/api/v1/translations/reload")
        self.assertEqual(reload.status, 200, reload.body)

        # One interval for the next check to come round, and a second of leeway for the check and the
        # reload on a busy machine.
        allowed = CLUSTER.refresh_interval + 1
        seen = {}
        for n in INSTANCES:
            if eventually(lambda: self.served(CLUSTER.instance(n)) == text, allowed - (time.monotonic() - changed)):
                seen[n] = time.monotonic() - changed
        print("\n  translation change served after: %s (allowed %.1f s)" % (
              ", ".join("instance %d %s" % (n, "%.1f s" % seen[n] if n in seen else "never") for n in INSTANCES),
              allowed))
        self.assertEqual(sorted(seen), list(INSTANCES), "instances serving the changed text")


class MailOutage(unittest.TestCase):
    """The instances store their mail in the shared outbox while the mail sink is down; once it is back their
    senders, racing for the same messages, send each exactly once."""

    ACCOUNTS = 30

    @staticmethod
    def received(addresses):
        counts = dict.fromkeys(addresses, 0)
        for message in CLUSTER.mails():
            to = str(message["To"])
            if to in counts:
                counts[to] += 1
        return counts

    def test_mail_stored_while_the_sink_is_down_arrives_once(self):
        addresses = [new_email("outage") for _ in range(self.ACCOUNTS)]
        CLUSTER.mail_sink("stop")
        try:
            for i, address in enumerate(addresses):
                reply = call(CLUSTER.instance(INSTANCES[i % 3]), "POST", AUTH + "/register",
                             {"email": address, "password": PASSWORD, "confirm_password": PASSWORD,
                              "first_name": "Ann", "last_name": "Lee"})
                self.assertEqual(reply.status, 201, reply.body)
            time.sleep(3)
            self.assertEqual(self.received(addresses), dict.fromkeys(addresses, 0))
        finally:
            CLUSTER.mail_sink("start")
        back = time.monotonic()
        arrived = eventually(lambda: all(self.received(addresses).values()), 20)
        took = time.monotonic() - back
        # Long enough for a second copy to come, were a message sent twice.
        time.sleep(3)
        counts = self.received(addresses)
        print("\n  mail outage: %d registrations on 3 instances, all mails %s %.1f s after the sink was back" %
              (self.ACCOUNTS, "arrived" if arrived else "not arrived", took))
        self.assertEqual(counts, dict.fromkeys(addresses, 1))


class Load:
    """Steady GETs through the load balancer from a few clients, each on a keep-alive connection,
    each request paced to its own slot; every request's start, end and outcome are kept."""

    CLIENTS = 4
    PERIOD = 0.02   # seconds between one client's requests
    SLOW = 1.0      # a request that takes longer counts as not yet recovered

    def __init__(self, paths):
        self.paths = paths
        self.records = []   # (start, end, failure text or None)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(i,)) for i in range(self.CLIENTS)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def client(self, index):
        connection = None
        slot = time.monotonic()
        i = index
        while not self.stopping.is_set():
            path, headers = self.paths[i % len(self.paths)]
            i += 1
            start = time.monotonic()
            failure = None
            try:
                connection = connection or http.client.HTTPConnection(HOST, CLUSTER.balancer, timeout=10)
                reply = send(connection, "GET", path, headers=headers)
                if reply.status != 200:
                    failure = "%d on %s from %s" % (reply.status, path, reply.upstream)
            except (OSError, http.client.HTTPException) as e:
                failure = "%s on %s" % (type(e).__name__, path)
                if connection:
                    connection.close()
                connection = None
            with self.lock:
                self.records.append((start, time.monotonic(), failure))
            slot += self.PERIOD
            time.sleep(max(0.0, slot - time.monotonic()))
        if connection:
            connection.close()

    def report(self, event, at):
        """Prints the figures for the requests after the event; returns the failures."""
        after = [r for r in self.records if r[1] >= at]
        failures = [r for r in after if r[2]]
        troubled = [r for r in after if r[2] or r[1] - r[0] > self.SLOW]
        last_trouble = max((r[1] for r in troubled), default=at)
        end = max(r[1] for r in after)
        if end - last_trouble < self.SLOW:
            recovery = "not recovered within %.0f s" % (end - at)
        else:
            recovery = "recovered after %.2f s" % (last_trouble - at)
        slowest = max(r[1] - r[0] for r in after)
        print("\n  %s: %d GETs after it, %d failed; %s (the end of the last request that failed or took over "
              "%.0f s); slowest %.3f s" % (event, len(after), len(failures), recovery, self.SLOW, slowest))
        kinds = {}
        for r in failures:
            kinds[r[2]] = kinds.get(r[2], 0) + 1
        for kind, count in sorted(kinds.items(), key=lambda k: -k[1]):
            print("    %5d x %s" % (count, kind))
        return failures


class Failover(unittest.TestCase):
    """Runs last: it kills an instance, then the database node of another one."""

    BEFORE, AFTER = 4.0, 10.0   # seconds of load before and after each loss

    @classmethod
    def setUpClass(cls):
        address = new_email("load")
        register(address)
        access = login(CLUSTER.balancer, address).json()["access_token"]
        # Both read the database on every request: the languages, and the account behind the token.
        cls.paths = [("/api/v1/langs", {}), (AUTH + "/me", bearer(access))]

    def lose(self, event, pidfile, program):
        with Load(self.paths) as load:
            time.sleep(self.BEFORE)
            at = time.monotonic()
            kill(pidfile, program)
            time.sleep(self.AFTER)
        before = [r for r in load.records if r[1] < at]
        self.assertTrue(before and not any(r[2] for r in before), "the load failed before the loss")
        return load.report(event, at)

    def test_1_gets_survive_a_lost_instance(self):
        failures = self.lose("instance 2 killed", CLUSTER.pidfile_of_instance(2), "korvo")
        self.assertEqual(len(failures), 0)

    def test_2_gets_survive_a_lost_database_node(self):
        # Instance 3 loses its own node and goes on with its fallbacks; instance 2 is gone already.
        failures = self.lose("database node 3 killed", CLUSTER.pidfile_of_node(3), "mariadbd")
        self.assertEqual(len(failures), 0)


ORDER = [SignInAcrossInstances, RefreshRace, TranslationPropagation, MailOutage, Failover]


def main():
    global CLUSTER
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="the cluster's directory (KORVO_CLUSTER_DIR)")
    parser.add_argument("--refresh-interval", default="2s", help="the instances' TRANSLATIONS_REFRESH_INTERVAL")
    parser.add_argument("-k", action="append", default=[], help="only tests whose name holds this text")
    args = parser.parse_args()
    CLUSTER = Cluster(args.dir, duration_seconds(args.refresh_interval))

    loader = unittest.TestLoader()
    loader.testNamePatterns = ["*%s*" % k for k in args.k] or None
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in ORDER)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
