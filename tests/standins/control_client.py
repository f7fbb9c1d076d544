#!/usr/bin/env python3
"""A client of the capture-control protocol (Python 3 standard library only).

The desktop shell listens on a loopback TCP port; a client sends one JSON object per line and reads one
answer line before it sends the next request. Every request carries the per-launch secret.

Command line:
  control_client.py ADDR SECRET status
  control_client.py ADDR SECRET export REQUEST_ID RUN_ID CAPTURE_SESSION_ID START_EPOCH_MS END_EPOCH_MS
  control_client.py ADDR SECRET release CAPTURE_SESSION_ID
  control_client.py ADDR SECRET flush CAPTURE_SESSION_ID
ADDR is "127.0.0.1:<port>". A SECRET of "-" is read from MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET,
so it need not show in the process list. The answer line is printed as received; the exit status is 0
when the answer says "ok": true, 1 when it says false, 2 for a usage or connection error.

As a module:
  with ControlClient("127.0.0.1:40123", secret) as client:
      answer = client.status()              # the decoded answer object
      client.send_raw(b"...")               # framing tests: raw bytes, then read_line()
"""

import json
import os
import socket
import sys

SECRET_VARIABLE = "MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"
MAX_LINE = 16384  # a request line, its line feed included


def parse_address(address):
    """ "host:port" -> (host, port)."""
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise ValueError("address must be HOST:PORT: %r" % address)
    return host, int(port)


def encode_request(request):
    """One request line: compact JSON and a line feed."""
    return (json.dumps(request, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8")


class ControlClient:
    """One connection; requests are strictly one at a time."""

    def __init__(self, address, secret, timeout=10.0):
        self.secret = secret
        self._sock = socket.create_connection(parse_address(address), timeout=timeout)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._pending = b""

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Raw framing, for tests that break the rules on purpose.
    def send_raw(self, data):
        self._sock.sendall(data)

    def read_line(self):
        """The next answer line without its line feed; "" when the server closed first."""
        while b"\n" not in self._pending:
            chunk = self._sock.recv(4096)
            if not chunk:
                self._pending = b""
                return ""
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode("utf-8")

    def closed_by_server(self):
        """True when the server has closed the connection (waits up to the socket time-out)."""
        if self._pending:
            return False
        try:
            return self._sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def ask_line(self, line):
        """Sends one line (a line feed is added) and returns the answer line."""
        self.send_raw(line.encode("utf-8") + b"\n")
        return self.read_line()

    def ask(self, request):
        """Sends a request object; returns (answer object, answer line)."""
        self.send_raw(encode_request(request))
        line = self.read_line()
        if not line:
            raise ConnectionError("server closed the connection without an answer")
        return json.loads(line), line

    # The four requests; each returns the decoded answer.
    def status(self):
        return self.ask({"type": "status", "secret": self.secret})[0]

    def export_replay(self, request_id, run_id, capture_session_id, start_epoch_ms, end_epoch_ms):
        return self.ask({
            "type": "exportReplay",
            "secret": self.secret,
            "requestId": request_id,
            "runId": run_id,
            "captureSessionId": capture_session_id,
            "startEpochMs": start_epoch_ms,
            "endEpochMs": end_epoch_ms,
        })[0]

    def release_capture_session(self, capture_session_id):
        return self.ask({"type": "releaseCaptureSession", "secret": self.secret,
                         "captureSessionId": capture_session_id})[0]

    def flush_raw_snapshot(self, capture_session_id):
        return self.ask({"type": "flushRawSnapshot", "secret": self.secret,
                         "captureSessionId": capture_session_id})[0]


def build_request(secret, command, args):
    """The request object of a command line, or raises ValueError."""
    if command == "status" and not args:
        return {"type": "status", "secret": secret}
    if command == "export" and len(args) == 5:
        request_id, run_id, session, start, end = args
        return {"type": "exportReplay", "secret": secret, "requestId": request_id, "runId": int(run_id),
                "captureSessionId": session, "startEpochMs": int(start), "endEpochMs": int(end)}
    if command in ("release", "flush") and len(args) == 1:
        kind = "releaseCaptureSession" if command == "release" else "flushRawSnapshot"
        return {"type": kind, "secret": secret, "captureSessionId": args[0]}
    raise ValueError("bad arguments for %r" % command)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    address, secret, command, args = argv[0], argv[1], argv[2], argv[3:]
    if secret == "-":
        secret = os.environ.get(SECRET_VARIABLE, "")
    try:
        request = build_request(secret, command, args)
    except ValueError as error:
        sys.stderr.write("control_client: %s\n" % error)
        return 2
    try:
        with ControlClient(address, secret) as client:
            answer, line = client.ask(request)
    except (OSError, ValueError) as error:
        sys.stderr.write("control_client: %s\n" % error)
        return 2
    print(line, flush=True)
    return 0 if answer.get("ok") is True else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
