"""RedisNonceStore against a private redis-server: replays across processes
and threads, expiry, and every way the server can fail, each of which must
deny the proof ("nonce store unavailable: ...") within the timeout."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import velnor

from conftest import AUDIT_KEY, ROOT_KEY, b64url_decode, ctx

AUDIENCE = "gateway-eu-1"
HERE = os.path.dirname(os.path.abspath(__file__))
UNAVAILABLE = "nonce store unavailable: "
# Generous: the machine is shared, and only "bounded" is being checked.
MARGIN_S = 1.5


def now_ms() -> int:
    return int(time.time() * 1000)


@pytest.fixture
def holder():
    return velnor.HolderKey(bytes(range(32)))


@pytest.fixture
def bound(issuer, holder):
    return issuer.issue("agent-7").holder_of_key(holder.public_key).caveat('tool == "search"').build()


@pytest.fixture
def auditor():
    return velnor.Auditor(AUDIT_KEY)


def gateway(url, **kw):
    return velnor.Verifier(ROOT_KEY).with_audience(AUDIENCE).with_nonce_store(velnor.RedisNonceStore(url, **kw))


def outcome(receipt):
    o = json.loads(receipt)["outcome"]
    return "allowed" if o["kind"] == "allowed" else o["reason"]


def attempt(gw, bound, holder, auditor, when=None, proof=None):
    call = ctx(now_ms=now_ms() if when is None else when)
    proof = proof or holder.prove(bound, call, AUDIENCE)
    return outcome(gw.verify_with_proof(bound, call, proof, auditor))


@pytest.mark.parametrize("form", ["unix", "tcp"])
def test_claimed_once_then_replay(redis, bound, holder, auditor, form):
    gw = gateway(redis.unix_url if form == "unix" else redis.tcp_url)
    call = ctx(now_ms=now_ms())
    proof = holder.prove(bound, call, AUDIENCE)
    assert outcome(gw.verify_with_proof(bound, call, proof, auditor)) == "allowed"
    assert outcome(gw.verify_with_proof(bound, call, proof, auditor)) == "proof already used"
    # One key, named by the prefix and the hex SHA-256 of holder key and nonce.
    doc = json.loads(b64url_decode(proof))
    key = "velnor:nonce:" + hashlib.sha256(holder.public_key + bytes.fromhex(doc["nonce"])).hexdigest()
    assert redis.command("KEYS", "*") == [key.encode()]
    assert redis.command("PEXPIRETIME", key) == doc["issued_at_ms"] + 300_000


def test_replay_across_two_gateway_processes(redis, bound, holder, auditor):
    call = ctx(now_ms=now_ms())
    proof = holder.prove(bound, call, AUDIENCE)
    worker = os.path.join(HERE, "redis_worker.py")
    results = []
    for _ in range(2):
        out = subprocess.run([sys.executable, worker, "verify", redis.tcp_url, bound.serialize(), call, proof],
                             check=True, capture_output=True, text=True, timeout=120)
        results.append(out.stdout.strip())
    assert results == ["allowed", "proof already used"]


def test_eight_threads_one_nonce_one_winner(redis, bound, holder, auditor):
    gw = gateway(redis.unix_url, timeout_ms=5000)
    for _ in range(5):
        call = ctx(now_ms=now_ms())
        proof = holder.prove(bound, call, AUDIENCE)
        start = threading.Barrier(8)
        results = []

        def run():
            start.wait()
            results.append(outcome(gw.verify_with_proof(bound, call, proof, auditor)))

        threads = [threading.Thread(target=run) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert sorted(results) == ["allowed"] + ["proof already used"] * 7


def test_lapsed_nonce_can_be_claimed_again(redis, bound, holder, auditor):
    # A call whose time is past the window for the server: PXAT lies in the
    # past, so the key is gone at once and the same proof is fresh again.
    # (The verifier's own clock check is what keeps such proofs out when the
    # context's time is the gateway's.)
    gw = gateway(redis.unix_url)
    old = now_ms() - 400_000
    call = ctx(now_ms=old)
    proof = holder.prove(bound, call, AUDIENCE)
    assert outcome(gw.verify_with_proof(bound, call, proof, auditor)) == "allowed"
    assert redis.command("KEYS", "*") == []  # expired on arrival
    assert outcome(gw.verify_with_proof(bound, call, proof, auditor)) == "allowed"


def test_stopped_then_restarted_server(redis, bound, holder, auditor):
    gw = gateway(redis.tcp_url)
    assert attempt(gw, bound, holder, auditor) == "allowed"
    redis.stop()
    for _ in range(3):
        started = time.monotonic()
        reason = attempt(gw, bound, holder, auditor)
        assert reason.startswith(UNAVAILABLE + "cannot connect to 127.0.0.1:")
        assert time.monotonic() - started < 0.05 + MARGIN_S
    redis.start()
    # The pooled connection died with the old server; the store notices
    # before using it, so the very first claim succeeds.
    assert attempt(gw, bound, holder, auditor) == "allowed"


def test_paused_server_denies_within_the_timeout(redis, bound, holder, auditor):
    gw = gateway(redis.unix_url, timeout_ms=100)
    assert attempt(gw, bound, holder, auditor) == "allowed"  # a pooled connection
    redis.command("CLIENT", "PAUSE", "3000")
    try:
        result, ticks = [], [0]

        def verify():
            started = time.monotonic()
            result.append((attempt(gw, bound, holder, auditor), time.monotonic() - started))

        t = threading.Thread(target=verify)
        t.start()
        while t.is_alive():
            ticks[0] += 1  # runs only while the round trip leaves the lock free
            time.sleep(0.001)
        t.join()
        reason, elapsed = result[0]
        assert reason == UNAVAILABLE + "timed out after 100 ms"
        assert 0.09 < elapsed < 0.1 + MARGIN_S
        assert ticks[0] >= 5
    finally:
        redis.command("CLIENT", "UNPAUSE")
    assert attempt(gw, bound, holder, auditor) == "allowed"


class FakeServer:
    """Accepts connections on 127.0.0.1 and answers every request with
    `reply` (or closes, or says nothing), whatever was asked."""

    def __init__(self, reply):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.conns.append(conn)
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        conn.settimeout(0.2)
        while not self.done.is_set():
            try:
                if not conn.recv(65536):
                    return
                if self.reply == b"close":
                    conn.close()
                    return
                if self.reply is not None:
                    conn.sendall(self.reply)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.done.set()
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()


GARBAGE = [
    (b"hello\r\n", UNAVAILABLE + "protocol error: Protocol error, got \"h\" as reply type byte"),
    (b"$3\r\nabc\r\n", UNAVAILABLE + "unexpected bulk string reply"),
    (b":1\r\n", UNAVAILABLE + "unexpected integer reply"),
    (b"*1\r\n+OK\r\n", UNAVAILABLE + "unexpected array reply"),
    (b"+QUEUED\r\n", UNAVAILABLE + "unexpected status reply"),
    (b"-ERR nope\r\n", UNAVAILABLE + "error reply: ERR nope"),
    (b"-ERR caf\xc3\xa9\x00\xff\r\n", UNAVAILABLE + "error reply: ERR caf????"),
    (b"-" + b"E" * 1000 + b"\r\n", UNAVAILABLE + "error reply: " + "E" * 160 + "..."),
    (b"$100000\r\n" + b"x" * 100000 + b"\r\n", UNAVAILABLE + "reply too long"),
    (b"+O", UNAVAILABLE + "timed out after 200 ms"),  # half a reply, then nothing
    (None, UNAVAILABLE + "timed out after 200 ms"),
    (b"close", UNAVAILABLE + "connection closed by the server"),
]


@pytest.mark.parametrize("reply, reason", GARBAGE, ids=[str(i) for i in range(len(GARBAGE))])
def test_a_server_answering_garbage_is_denied(bound, holder, auditor, reply, reason):
    fake = FakeServer(reply)
    try:
        gw = gateway(f"redis://127.0.0.1:{fake.port}", timeout_ms=200)
        for _ in range(2):  # and again on a fresh connection
            started = time.monotonic()
            assert attempt(gw, bound, holder, auditor) == reason
            assert time.monotonic() - started < 0.2 + MARGIN_S
    finally:
        fake.close()


def test_credentials_and_databases(redis, bound, holder, auditor):
    base = f"127.0.0.1:{redis.port}"
    redis.command("ACL", "SETUSER", "gw", "reset", "on", ">s3cr%t", "~velnor:nonce:*", "+set")
    try:
        cases = [
            (f"redis://gw:s3cr%25t@{base}", {}, "allowed"),
            (f"redis://gw:wrong@{base}", {},
             UNAVAILABLE + "authentication failed: WRONGPASS invalid username-password pair or user is disabled."),
            # The ACL keeps the user to the store's prefix.
            (f"redis://gw:s3cr%25t@{base}", {"prefix": "other:"}, UNAVAILABLE + "error reply: NOPERM"),
            (f"redis://:pw@{base}", {}, UNAVAILABLE + "authentication failed: ERR AUTH <password> called without"),
            (f"redis://{base}/99", {}, UNAVAILABLE + "cannot select database 99: ERR DB index is out of range"),
            (f"redis://{base}/3", {}, "allowed"),
            (f"unix://{redis.socket}?db=4", {}, "allowed"),
        ]
        for url, kw, expected in cases:
            assert attempt(gateway(url, **kw), bound, holder, auditor).startswith(expected), url
        assert redis.command("SELECT", "0") == "OK"
    finally:
        redis.command("ACL", "DELUSER", "gw")


def test_secrets_never_reach_messages(bound, holder, auditor):
    for url in ("redis://:hunter2@127.0.0.1:1", "redis://u:hunter2@127.0.0.1:x", "unix://:hunter2@/nope.sock"):
        try:
            reason = attempt(gateway(url, timeout_ms=100), bound, holder, auditor)
        except ValueError as e:
            reason = str(e)
        assert "hunter2" not in reason


URLS = [
    ("redis://localhost", None),
    ("redis://h:6380/2", None),
    ("redis://[::1]:7000", None),
    ("redis://:p%40ss@h", None),
    ("redis://user:pw@h:1/0", None),
    ("unix:///run/redis.sock", None),
    ("unix:///run/redis.sock?db=7", None),
    ("unix://:pw@/run/redis.sock", None),
    ("http://h", "expected redis://"),
    ("rediss://h", "expected redis://"),
    ("REDIS://h", "expected redis://"),
    ("", "expected redis://"),
    ("redis://", "no host"),
    ("redis://:6379", "no host"),
    ("redis://h:", "empty port"),
    ("redis://h:0", "the port must be"),
    ("redis://h:65536", "the port must be"),
    ("redis://h:-1", "the port must be"),
    ("redis://h:12ab", "the port must be"),
    ("redis://h/x", "the database must be"),
    ("redis://h/-1", "the database must be"),
    ("redis://h/2147483648", "the database must be"),
    ("redis://h/1?x=1", "no query"),
    ("redis://h#f", "no query"),
    ("redis://pw@h", "credentials must be"),
    ("redis://:@h", "empty password"),
    ("redis://:p%zz@h", "bad percent escape"),
    ("redis://[::1", "unclosed"),
    ("redis://h h", "invalid character"),
    ("unix://relative.sock", "absolute socket path"),
    ("unix://host/run/redis.sock", "takes no host"),
    ("unix:///", "absolute socket path"),
    ("unix:///s.sock?db=x", "the database must be"),
    ("unix:///s.sock?timeout=1", "the only query parameter"),
]


@pytest.mark.parametrize("url, error", URLS)
def test_url_forms(url, error):
    if error is None:
        store = velnor.RedisNonceStore(url)
        assert store.prefix == "velnor:nonce:" and store.timeout_ms == 50
    else:
        with pytest.raises(ValueError, match="^invalid Redis URL: .*" + error):
            velnor.RedisNonceStore(url)


def test_constructor_arguments():
    store = velnor.RedisNonceStore("redis://h", prefix="p:", timeout_ms=3_600_000)
    assert store.prefix == "p:" and store.timeout_ms == 3_600_000
    for bad in (0, -1, 3_600_001, 2 ** 70):
        with pytest.raises(ValueError, match="^timeout_ms must be between 1 and 3600000$"):
            velnor.RedisNonceStore("redis://h", timeout_ms=bad)
    for kw in ({"timeout_ms": 1.5}, {"timeout_ms": True}, {"prefix": b"p"}):
        with pytest.raises(TypeError):
            velnor.RedisNonceStore("redis://h", **kw)
    with pytest.raises(TypeError):
        velnor.RedisNonceStore("redis://h", "p:")  # prefix is keyword-only
    with pytest.raises(TypeError, match="url"):
        velnor.RedisNonceStore(b"redis://h")
    with pytest.raises(TypeError, match="must be MemoryNonceStore or RedisNonceStore, not Verifier"):
        velnor.Verifier(ROOT_KEY).with_nonce_store(velnor.Verifier(ROOT_KEY))
