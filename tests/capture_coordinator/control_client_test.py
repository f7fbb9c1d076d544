#!/usr/bin/env python3
"""The capture-control protocol through the Python test client, against a coordinator hosted on fakes.

Usage: control_client_test.py HOST_PROGRAM   (the capture_control_host test program)
"""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "standins", "control_client.py")
sys.path.insert(0, os.path.dirname(CLIENT))
import control_client  # noqa: E402

HOST_PROGRAM = None

INVALID = '{"code":"control_message_invalid","ok":false,"type":"controlError"}'
AUTH_FAILED = '{"code":"control_auth_failed","ok":false,"type":"controlError"}'


class Host:
    """The host program: its endpoint, and its game and monitor driven line by line."""

    def __init__(self, bind_host=None):
        argv = [HOST_PROGRAM] + ([bind_host] if bind_host else [])
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline().split()
        self.address = first[1] if first[:1] == ["endpoint"] else None
        self.secret = first[2] if first[:1] == ["endpoint"] else None
        self.first_line = " ".join(first)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def status(self):
        return json.loads(self.command("status"))

    def client(self):
        return control_client.ControlClient(self.address, self.secret)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def keys_sorted_everywhere(line):
    """True when every object in the JSON text lists its keys in ascending byte order."""
    ok = True

    def check(pairs):
        nonlocal ok
        keys = [k.encode("utf-8") for k, _ in pairs]
        ok = ok and keys == sorted(keys)
        return dict(pairs)

    json.loads(line, object_pairs_hook=check)
    return ok


class Protocol(unittest.TestCase):
    """Requests that leave the coordinator as it is; one host for all of them."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        assert cls.host.address, cls.host.first_line

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def request(self, kind, **fields):
        return control_client.encode_request(dict({"type": kind, "secret": self.host.secret}, **fields)).decode().rstrip("\n")

    def test_a_fresh_status_answers_the_disabled_record_exactly(self):
        self.assertTrue(self.host.address.startswith("127.0.0.1:"))
        self.assertRegex(self.host.secret, r"^[0-9a-f]{64}$")
        with self.host.client() as client:
            self.assertEqual(client.ask_line(self.request("status")),
                             '{"ok":true,"status":{"captureSessionId":null,"enabled":false,"kovaakProcessPresent":false,'
                             '"phase":"disabled","raw":{"reason":null,"state":"disabled"},"reason":null,'
                             '"video":{"reason":null,"state":"disabled"},"windowHandle":null},"type":"statusResult"}')

    def test_a_wrong_secret_is_refused_and_the_connection_stays_usable(self):
        wrong = self.host.secret[:-1] + ("0" if self.host.secret[-1] != "0" else "1")
        with self.host.client() as client:
            for secret in (wrong, self.host.secret[:-1], self.host.secret + "0", ""):
                self.assertEqual(client.ask_line(control_client.encode_request({"type": "status", "secret": secret}).decode().strip()),
                                 AUTH_FAILED)
            self.assertTrue(client.status()["ok"])

    def test_framing_faults_close_the_connection(self):
        status = self.request("status")
        longest = status + " " * (16383 - len(status))  # 16384 bytes with the line feed
        with self.host.client() as client:
            answer = client.ask_line(longest)
            self.assertTrue(answer.startswith('{"ok":true,"status":'), answer)
            self.assertEqual(client.ask_line(longest + " "), INVALID)
            self.assertTrue(client.closed_by_server())
        with self.host.client() as client:
            client.send_raw((status + "\n" + status + "\n").encode())  # two lines in one send
            self.assertEqual(client.read_line(), INVALID)
            self.assertTrue(client.closed_by_server())
        with self.host.client() as client:
            client.send_raw(status[:10].encode())  # the peer ends in the middle of a line
            client._sock.shutdown(socket.SHUT_WR)
            self.assertEqual(client.read_line(), INVALID)
            self.assertTrue(client.closed_by_server())

    def test_malformed_requests_and_values_are_refused_on_an_open_connection(self):
        session = "a" * 64

        def export(request_id="r-1", run_id="1", sid=session, start="1", end="2"):
            return ('{"type":"exportReplay","secret":"%s","requestId":"%s","runId":%s,"captureSessionId":"%s",'
                    '"startEpochMs":%s,"endEpochMs":%s}' % (self.host.secret, request_id, run_id, sid, start, end))

        def session_request(kind, sid):
            return self.request(kind, captureSessionId=sid)

        window_invalid = '{"code":"control_window_invalid","ok":false,"type":"controlError"}'
        cases = [
            ("", INVALID),
            ("    \r", INVALID),
            ("[]", INVALID),
            ('{"type":"Status","secret":"%s"}' % self.host.secret, INVALID),
            ('{"type":"status"}', INVALID),
            ('{"type":"status","secret":"%s","extra":1}' % self.host.secret, INVALID),
            ('{"type":"status","secret":"%s","secret":"%s"}' % (self.host.secret, self.host.secret), INVALID),
            ('{"type":"status","secret":"%s"} {}' % self.host.secret, INVALID),
            (export(run_id="0"), INVALID),
            (export(run_id="-1"), INVALID),
            (export(run_id="1.5"), INVALID),
            (export(run_id="1e3"), INVALID),
            (export(run_id="18446744073709551616"), INVALID),
            (export(request_id=""), INVALID),
            (export(request_id="r" * 65), INVALID),
            (export(request_id="bad id"), INVALID),
            (export(sid="s" * 7), INVALID),
            (export(sid="s" * 129), INVALID),
            (export(start="5", end="5"), window_invalid),
            (export(start="9223372036854775807", end="-9223372036854775808"), window_invalid),
            (export(start="-9223372036854775809"), INVALID),
            (session_request("releaseCaptureSession", "s" * 7), INVALID),
            (session_request("flushRawSnapshot", "s/" * 10), INVALID),
            # Checks passed: what is left fails in the operations, answered with the request's own type.
            (export(request_id="r" * 64, sid="s" * 8, start="-9223372036854775808", end="9223372036854775807"),
             '{"code":"capture_unavailable","ok":false,"type":"exportReplayResult"}'),
            (session_request("releaseCaptureSession", "s" * 128),
             '{"code":"capture_session_mismatch","ok":false,"type":"releaseCaptureSessionResult"}'),
            (session_request("flushRawSnapshot", "A-z_09" * 2),
             '{"code":"capture_session_mismatch","ok":false,"type":"flushRawSnapshotResult"}'),
        ]
        with self.host.client() as client:
            for line, expected in cases:
                with self.subTest(line=line[:120]):
                    self.assertEqual(client.ask_line(line), expected)
            self.assertTrue(client.status()["ok"])


class Sessions(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.addCleanup(self.host.close)

    def test_release_and_flush_follow_the_session(self):
        h = self.host
        h.command("game visible")
        self.assertEqual(h.command("enable"), "ok")
        # The monitor thread's first tick starts capture; later ticks are driven from here.
        deadline = time.monotonic() + 20
        while h.status()["phase"] != "capturing" and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(h.status()["phase"], "capturing")
        session = h.status()["captureSessionId"]
        other = "b" * 64 if session != "b" * 64 else "c" * 64
        with h.client() as client:
            answer, line = client.ask({"type": "status", "secret": h.secret})
            self.assertTrue(keys_sorted_everywhere(line), line)
            self.assertEqual(answer["status"]["captureSessionId"], session)
            self.assertEqual(answer["status"]["windowHandle"], 0x4200007)

            # While capturing, a release is refused even with the right session.
            self.assertEqual(client.release_capture_session(session),
                             {"code": "capture_session_mismatch", "ok": False, "type": "releaseCaptureSessionResult"})
            self.assertEqual(client.flush_raw_snapshot(other)["code"], "capture_session_mismatch")
            snapshot, line = client.ask({"type": "flushRawSnapshot", "secret": h.secret, "captureSessionId": session})
            self.assertTrue(keys_sorted_everywhere(line), line)
            self.assertEqual((snapshot["ok"], snapshot["type"], snapshot["captureSessionId"]),
                             (True, "flushRawSnapshotResult", session))
            self.assertEqual(snapshot["snapshot"]["receiptVersion"], "raw_snapshot_receipt.v2")

            # The game ends: finalizing; only the session's own id releases it.
            h.command("game off")
            h.command("tick")
            self.assertEqual(h.status()["phase"], "finalizing")
            self.assertEqual(client.release_capture_session(other)["code"], "capture_session_mismatch")
            released, line = client.ask({"type": "releaseCaptureSession", "secret": h.secret, "captureSessionId": session})
            self.assertTrue(keys_sorted_everywhere(line), line)
            expected_status = {"captureSessionId": None, "enabled": True, "kovaakProcessPresent": False,
                               "phase": "waiting_for_kovaak", "raw": {"reason": None, "state": "waiting"}, "reason": None,
                               "video": {"reason": None, "state": "waiting"}, "windowHandle": None}
            self.assertEqual(released, {"ok": True, "status": expected_status, "type": "releaseCaptureSessionResult"})
            self.assertEqual(client.status()["status"], expected_status)
            self.assertEqual(client.release_capture_session(session)["code"], "capture_session_mismatch")

    def test_a_bind_failure_leaves_a_coordinator_that_cannot_be_switched_on(self):
        host = Host("192.0.2.1")  # not an address of this machine
        self.addCleanup(host.close)
        self.assertEqual(host.first_line, "unavailable capture control server is unavailable")
        self.assertEqual(host.status()["reason"], "capture_control_bind_failed")
        self.assertEqual(host.command("enable"), "error capture_control_bind_failed")


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def run_client(self, *args, env=None):
        return subprocess.run([sys.executable, CLIENT, *args], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, **(env or {})))

    def test_prints_the_answer_line_and_exits_by_its_ok(self):
        done = self.run_client(self.host.address, self.host.secret, "status")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith('{"ok":true,"status":{"captureSessionId":null,'), done.stdout)
        self.assertTrue(done.stdout.endswith("}\n"))

        from_env = self.run_client(self.host.address, "-", "release", "s" * 8,
                                   env={control_client.SECRET_VARIABLE: self.host.secret})
        self.assertEqual((from_env.returncode, from_env.stdout),
                         (1, '{"code":"capture_session_mismatch","ok":false,"type":"releaseCaptureSessionResult"}\n'))

        refused = self.run_client(self.host.address, "x" * 64, "flush", "s" * 8)
        self.assertEqual((refused.returncode, refused.stdout), (1, AUTH_FAILED + "\n"))

        export = self.run_client(self.host.address, self.host.secret, "export", "r1", "7", "s" * 8, "1", "2")
        self.assertEqual(export.stdout, '{"code":"capture_unavailable","ok":false,"type":"exportReplayResult"}\n')

    def test_usage_and_connection_errors(self):
        for args in (["127.0.0.1:1"], [self.host.address, "s", "status", "extra"], [self.host.address, "s", "export", "r1"],
                     ["no-port", "s", "status"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_client(*args).returncode, 2)
        closed_port = socket.socket()
        closed_port.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % closed_port.getsockname()[1]
        closed_port.close()
        self.assertEqual(self.run_client(address, "s", "status").returncode, 2)


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("MZ_CONTROL_HOST")
    if not HOST_PROGRAM:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
