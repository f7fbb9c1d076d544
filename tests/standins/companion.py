#!/usr/bin/env python3
"""Stand-in for the two companion programs: the local analysis runtime and the coach sidecar.

The role comes from --role runtime|sidecar, else from the program's file name (a link or launcher named
"...sidecar..." is the sidecar, anything else the runtime). It speaks the companion protocol the desktop
shell expects:
  sidecar  prints "coach sidecar listening on http://127.0.0.1:<port>" on stderr (port COACH_SIDECAR_PORT,
           0 = any free port);
  runtime  prints {"type": "ready", "port": <port>} as its first stdout line;
both end when stdin reaches end of file if MIRELO_ZANDIT_WATCH_PARENT_STDIN is "1", and serve HTTP on
127.0.0.1:<port> through api_routes.handle() until then.

Test controls (environment):
  MZ_STANDIN_MODE            behaviour of both roles (default "normal");
  MZ_STANDIN_RUNTIME_MODE,
  MZ_STANDIN_SIDECAR_MODE    override it for one role. Modes:
    normal             ready, then serve
    noise              stderr lines (and near-miss readiness lines for the sidecar) before readiness;
                       the sidecar writes its port with leading zeros
    never_ready        no readiness line, keeps running
    stubborn           no readiness line, ignores stdin end, SIGTERM and SIGHUP (ends only when killed)
    malformed_json     runtime: first stdout line is not JSON; sidecar: a bad readiness line only
    malformed_message  runtime: {"type": "ready", "port": "<port>"}; sidecar: a bad readiness line only
    invalid_utf8       the first line (runtime stdout, sidecar stderr) is not valid UTF-8
    exit_before_ready  exits with status 3 without a readiness line
    exit_after_ready   the readiness line is written only after this process has exited
    ignore_stdin       ready, serves, ignores stdin end, SIGTERM and SIGHUP
    grandchild         ready, serves, and starts a grandchild that ignores everything
    secrets            ready, then stderr lines holding the token and control secret, CRLF endings,
                       an empty line, then an invalid UTF-8 line and one more line
    exit_after_ms      ready, then exits with status 1 after MZ_STANDIN_EXIT_AFTER_MS (default 200)
  MZ_STANDIN_ONCE_MARKER     when set, the mode applies only while <marker>.<role> does not exist; the
                             first start creates it, later starts behave normally
  MZ_STANDIN_LATER_MODE      with the marker: the mode of those later starts (default "normal")
  MZ_STANDIN_RECORD_DIR      when set, each start writes <role>-<pid>.json there before readiness:
                             role, pid, pgid, port, cwd, argv, env, grandchild_pid
  MZ_STANDIN_ANSWER_DELAY    seconds (a float, default 0) every answer to a page is held, as a slow
                             companion on a busy machine would: half before the request is handled (a
                             test's own call overtakes it), half after (it is in the request log before
                             the page has the answer). A test that reads the page before the answer
                             came shows. The tests' own calls (/__control/, /__scene/, and any request
                             without an Origin or Referer, i.e. not from a page) are answered at once.
"""

import json
import os
import signal
import socket
import sys
import threading
import time

# The HTTP modules (and api_routes) are imported only after the readiness line: the listening socket
# queues connections meanwhile, and readiness comes sooner.
HERE = os.path.dirname(os.path.realpath(__file__))


def pick_role():
    args = sys.argv[1:]
    if "--role" in args:
        i = args.index("--role")
        if i + 1 < len(args) and args[i + 1] in ("runtime", "sidecar"):
            return args[i + 1]
    return "sidecar" if "sidecar" in os.path.basename(sys.argv[0]) else "runtime"


def pick_mode(role):
    mode = os.environ.get("MZ_STANDIN_%s_MODE" % role.upper()) or os.environ.get("MZ_STANDIN_MODE") or "normal"
    marker = os.environ.get("MZ_STANDIN_ONCE_MARKER")
    if marker and mode != "normal":
        path = "%s.%s" % (marker, role)
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
            os.close(fd)
        except FileExistsError:
            return os.environ.get("MZ_STANDIN_LATER_MODE") or "normal"
    return mode


def write_fd(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


def err_line(text):
    write_fd(2, (text + "\n").encode("utf-8"))


def answer_delay():
    try:
        value = float(os.environ.get("MZ_STANDIN_ANSWER_DELAY") or 0)
    except ValueError:  # a run that believes its answers held must not pass unheld
        err_line("MZ_STANDIN_ANSWER_DELAY is not a number of seconds")
        sys.exit(2)
    return value if value > 0 else 0.0


TEST_CHANNELS = ("/__control/", "/__scene/")


def from_page(path, headers):
    """Whether a browser page sent the request (its fetches carry Origin, its media loads Referer)."""
    if path.startswith(TEST_CHANNELS):
        return False
    return "origin" in headers or "referer" in headers


def serve(role, listener, answer_hold):
    import http.server
    import socketserver

    sys.path.insert(0, HERE)
    import api_routes

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def dispatch(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            headers = {k.lower(): v for k, v in self.headers.items()}
            state = self.server.state
            held = state["answer_delay"] / 2 if from_page(self.path, headers) else 0
            if held:
                time.sleep(held)
            try:
                status, out_headers, out_body = api_routes.handle(
                    state["role"], self.command, self.path, headers, body, state)
            except Exception as exc:  # a route bug must not kill the stand-in
                status, out_headers, out_body = 500, {"Content-Type": "text/plain"}, str(exc).encode("utf-8")
            if held:
                time.sleep(held)
            pairs = list(out_headers.items()) if isinstance(out_headers, dict) else list(out_headers)
            if isinstance(out_body, str):
                out_body = out_body.encode("utf-8")
            self.send_response(status)
            for name, value in pairs:
                self.send_header(name, value)
            if isinstance(out_body, (bytes, bytearray)):
                self.send_header("Content-Length", str(len(out_body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(out_body)
                return
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for chunk in out_body:
                    if isinstance(chunk, str):
                        chunk = chunk.encode("utf-8")
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = dispatch

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    server.server_address = listener.getsockname()
    server.server_name, server.server_port = server.server_address[0], server.server_address[1]
    server.state = make_state(role, answer_hold)
    server.serve_forever()


def make_state(role, answer_hold):
    env = dict(os.environ)
    origins = [o for o in env.get("CORS_ORIGINS", "").split(",") if o]
    return {
        "role": role,
        "token": env.get("MIRELO_ZANDIT_DESKTOP_TOKEN", ""),
        "cors_origins": origins,
        "data_root": env.get("DATA_ROOT", ""),
        "resource_root": env.get("MIRELO_ZANDIT_RESOURCE_ROOT", ""),
        "env": env,
        "lock": threading.Lock(),
        "answer_delay": answer_hold,
    }


def record(role, port, grandchild_pid):
    folder = os.environ.get("MZ_STANDIN_RECORD_DIR")
    if not folder:
        return
    data = {
        "role": role,
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "port": port,
        "cwd": os.getcwd(),
        "argv": sys.argv,
        "env": dict(os.environ),
        "grandchild_pid": grandchild_pid,
        # The system-wide monotonic clock: orders the starts of one role, which a folder listing does not.
        "started_ns": time.monotonic_ns(),
    }
    path = os.path.join(folder, "%s-%d.json" % (role, os.getpid()))
    with open(path + ".tmp", "w") as f:
        json.dump(data, f)
    os.rename(path + ".tmp", path)


def readiness_bytes(role, port, mode):
    if role == "sidecar":
        if mode in ("malformed_json", "malformed_message"):
            return b"coach sidecar listening on http://127.0.0.1:not-a-port\n"
        if mode == "invalid_utf8":
            return b"coach sidecar \xff\xfe listening\n"
        digits = ("000%d" % port) if mode == "noise" else str(port)
        return ("coach sidecar listening on http://127.0.0.1:%s\n" % digits).encode()
    if mode == "malformed_json":
        return b"this is not json\n"
    if mode == "malformed_message":
        return json.dumps({"type": "ready", "port": str(port)}).encode() + b"\n"
    if mode == "invalid_utf8":
        return b"{\"type\": \"ready\", \xff}\n"
    return json.dumps({"port": port, "type": "ready"}).encode() + b"\n"


def write_noise(role):
    err_line("%s starting up" % role)
    if role == "sidecar":
        for bad in ("0", "65536", "8080/", "8080 "):
            err_line("coach sidecar listening on http://127.0.0.1:" + bad)
    err_line("%s still warming up" % role)


def write_secret_lines():
    token = os.environ.get("MIRELO_ZANDIT_DESKTOP_TOKEN", "")
    secret = os.environ.get("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET", "no-secret")
    write_fd(2, ("token=%s again=%s control=%s\n" % (token, token, secret)).encode())
    write_fd(2, b"crlf line\r\n")
    write_fd(2, b"two carriage returns\r\r\n")
    write_fd(2, b"\n")
    write_fd(2, b"bad bytes \xc3\x28 here\n")
    write_fd(2, b"after the bad line\n")


def start_grandchild():
    import subprocess

    code = ("import signal, time\n"
            "for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT): signal.signal(s, signal.SIG_IGN)\n"
            "time.sleep(3600)\n")
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return child.pid


def watch_stdin():
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    role = pick_role()
    mode = pick_mode(role)
    answer_hold = answer_delay()
    ready_fd = 2 if role == "sidecar" else 1

    if mode == "exit_before_ready":
        err_line("%s giving up before readiness" % role)
        sys.exit(3)

    if role == "sidecar":
        host = os.environ.get("COACH_SIDECAR_HOST", "127.0.0.1")
        port = int(os.environ.get("COACH_SIDECAR_PORT", "0") or 0)
    else:
        host, port = "127.0.0.1", 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(64)
    port = listener.getsockname()[1]

    grandchild_pid = start_grandchild() if mode == "grandchild" else None
    record(role, port, grandchild_pid)

    if mode == "exit_after_ready":
        # The line must arrive only once this process is gone, so a forked copy writes it after we exit.
        parent = os.getpid()
        if os.fork() == 0:
            while os.getppid() == parent:
                time.sleep(0.002)
            write_fd(ready_fd, readiness_bytes(role, port, "normal"))
            os._exit(0)
        os._exit(0)

    if mode in ("ignore_stdin", "stubborn"):
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
    elif os.environ.get("MIRELO_ZANDIT_WATCH_PARENT_STDIN") == "1":
        threading.Thread(target=watch_stdin, daemon=True).start()

    if mode == "noise":
        write_noise(role)
    if mode not in ("never_ready", "stubborn"):
        write_fd(ready_fd, readiness_bytes(role, port, mode))
    if mode == "secrets":
        write_secret_lines()
    if mode == "exit_after_ms":
        delay = int(os.environ.get("MZ_STANDIN_EXIT_AFTER_MS", "200"))
        threading.Timer(delay / 1000.0, lambda: os._exit(1)).start()

    serve(role, listener, answer_hold)


if __name__ == "__main__":
    main()
