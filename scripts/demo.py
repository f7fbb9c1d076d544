#!/usr/bin/env python3
"""A full demonstration of the program on a machine without a display (run inside xvfb-run and
dbus-run-session by scripts/run.sh).

It lays out the stand-in companion programs as the packaged runtime beside a copy of the program,
starts the stand-in game window, starts the program with automatic capture switched on, asks for one
clip over the capture-control protocol exactly as the local runtime does, checks the clip with ffprobe
and ffmpeg, saves a screenshot of the window, closes the program and prints a summary.

usage: demo.py BUILD_DIR OUTPUT_DIR
"""

import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
STANDINS = os.path.join(ROOT, "tests", "standins")


# Where to look when a wait runs out: set once the demonstration knows its folders.
LOGS = []


def wait_for(what, condition, seconds):
    print("demo: waiting for %s (up to %d s)" % (what, seconds), flush=True)
    started = time.time()
    deadline = started + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            print("demo:   %s after %.1f s" % (what, time.time() - started), flush=True)
            return value
        time.sleep(0.1)
    raise SystemExit("demo: timed out waiting for %s; logs: %s" % (what, ", ".join(LOGS) or "none yet"))


def lay_out(build, out):
    app = os.path.join(out, "app")
    runtime = os.path.join(app, "runtime")
    os.makedirs(os.path.join(runtime, "mirelo-zandit-runtime"), exist_ok=True)
    os.makedirs(os.path.join(runtime, "knowledge"), exist_ok=True)
    shutil.copy2(os.path.join(build, "src", "shell", "mirelo-zandit-desktop"), app)
    for path, role in ((os.path.join(runtime, "mirelo-zandit-runtime", "mirelo-zandit-runtime"), "runtime"),
                       (os.path.join(runtime, "coach-sidecar"), "sidecar")):
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec python3 "%s" --role %s "$@"\n' % (os.path.join(STANDINS, "companion.py"), role))
        os.chmod(path, 0o755)
    with open(os.path.join(runtime, "coach-system.md"), "w") as f:
        f.write("Stand-in coach prompt.\n")
    return os.path.join(app, "mirelo-zandit-desktop")


def control(address, request):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=90) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def runtime_env(records):
    """The local runtime's environment once it has started: it learns the control address and secret there."""
    for name in os.listdir(records):
        if name.startswith("runtime-"):
            with open(os.path.join(records, name)) as f:
                e = json.load(f)["env"]
            if "MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR" in e:
                return e
    return None


def frame_shown(records):
    """True once the page has left its start screen: the coach view has read its session from the coach stand-in."""
    for name in os.listdir(records):
        if not name.startswith("sidecar-"):
            continue
        with open(os.path.join(records, name)) as f:
            record = json.load(f)
        request = urllib.request.Request("http://127.0.0.1:%d/__control/requests" % record["port"], data=b"{}", method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "X-Mirelo-Zandit-Desktop-Token": record["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                log = json.loads(response.read())["requests"]
        except OSError:
            continue
        if any(r["method"] == "GET" and re.match(r"/v1/sessions/\d+", r["path"]) for r in log):
            return True
    return False


# A busy machine drops frames: the replay then has a hole, and an export over it is refused rightly.
# Such refusals are asked again for a later window, once the hole has had time to leave it.
BUSY_CODES = ("capture_coverage_gap", "capture_export_busy", "capture_export_timed_out")
EXPORT_ATTEMPTS = 5
WINDOW_MS = 5000


def export_clip(address, secret, session):
    """Asks for the last five seconds (ending half a second ago) until an answer is not a busy machine's
    refusal; returns the last answer, its request id and the codes of the refusals before it."""
    refusals = []
    for attempt in range(1, EXPORT_ATTEMPTS + 1):
        request_id = "demo-%d" % attempt
        now = int(time.time() * 1000)
        answer = control(address, {"type": "exportReplay", "secret": secret, "requestId": request_id, "runId": 1,
                                   "captureSessionId": session, "startEpochMs": now - 500 - WINDOW_MS, "endEpochMs": now - 500})
        if answer.get("ok") or answer.get("code") not in BUSY_CODES:
            break
        refusals.append(answer.get("code"))
        if attempt < EXPORT_ATTEMPTS:
            print("export refused (%s): waiting for a window without a hole, then asking again (%d of %d)"
                  % (answer.get("code"), attempt + 1, EXPORT_ATTEMPTS), file=sys.stderr)
            time.sleep(WINDOW_MS / 1000 + 1)
    return answer, request_id, refusals


def main():
    build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    home = os.path.join(out, "home")
    data_root = os.path.join(home, ".local", "share", "com.mirelozandit.desktop")
    records = os.path.join(out, "standin-records")
    os.makedirs(data_root)
    os.makedirs(records)
    program = lay_out(build, out)
    LOGS[:] = [os.path.join(out, "program-stderr.log"), os.path.join(data_root, "logs", "native.log"), records]

    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"), MZ_STANDIN_RECORD_DIR=records)
    # Automatic capture on, as a user who switched it on in an earlier session.
    with open(os.path.join(data_root, "capture-enabled.json"), "w") as f:
        f.write('{"enabled":true}')

    game = subprocess.Popen([os.path.join(build, "standins", "FPSAimTrainer-Win64-Shipping.exe"), "--width", "1280", "--height", "720"],
                            stdout=subprocess.PIPE, text=True)
    game_line = game.stdout.readline().strip()
    shell_log = open(os.path.join(out, "program-stderr.log"), "w")
    shell = subprocess.Popen([program], env=env, stdout=shell_log, stderr=subprocess.STDOUT)
    try:
        renv = wait_for("the local runtime to start", lambda: runtime_env(records), 60)
        address, secret = renv["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR"], renv["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"]

        def capturing():
            status = control(address, {"type": "status", "secret": secret})["status"]
            return status if status["phase"] == "capturing" else None
        status = wait_for("capture of the game window", capturing, 30)
        session = status["captureSessionId"]
        time.sleep(7)  # some seconds of play in the replay buffer

        answer, request_id, refusals = export_clip(address, secret, session)
        clip = os.path.join(data_root, "runs", "1", "video-%s.mp4" % request_id)
        receipt = os.path.join(data_root, "runs", "1", "video-%s.receipt.json" % request_id)
        probe = decode = None
        if answer.get("ok"):
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile,width,height,nb_frames",
                                    "-show_entries", "format=duration", "-of", "json", clip], capture_output=True, text=True)
            decode = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", clip, "-f", "null", "-"], capture_output=True, text=True)

        # On a loaded machine the page can still be on its start screen here; the picture is of the frame.
        wait_for("the window to show the coach", lambda: frame_shown(records), 90)
        time.sleep(2)
        screenshot = os.path.join(out, "window.png")
        subprocess.run(["import", "-window", "root", screenshot], check=False)
    finally:
        shell.send_signal(signal.SIGTERM)
        try:
            code = shell.wait(timeout=90)
        except subprocess.TimeoutExpired:
            shell.kill()
            code = shell.wait()
        game.terminate()
        game.wait()
        shell_log.close()

    print("Mirelo Zandit desktop demonstration")
    print("  stand-in game:      " + game_line)
    print("  capture session:    " + session)
    if answer.get("ok"):
        info = json.loads(probe.stdout or "{}")
        stream = (info.get("streams") or [{}])[0]
        print("  clip:               " + clip)
        print("  receipt:            " + receipt)
        print("  ffprobe:            %s %s %sx%s, %s s" % (stream.get("codec_name"), stream.get("profile"), stream.get("width"),
                                                           stream.get("height"), info.get("format", {}).get("duration")))
        print("  ffmpeg decode:      " + ("clean" if decode.returncode == 0 and not decode.stderr else "ERRORS: " + decode.stderr))
    else:
        print("  export answer:      " + json.dumps(answer))
        if answer.get("code") in BUSY_CODES:
            print("  The machine is too busy for the demonstration: the capture dropped frames in every one of %d"
                  " five-second windows (%s). Run it again when the machine is quieter." % (len(refusals), ", ".join(refusals)))
    if refusals and answer.get("ok"):
        print("  export attempts:    %d (refused before: %s)" % (len(refusals) + 1, ", ".join(refusals)))
    print("  native log:         " + os.path.join(data_root, "logs", "native.log"))
    print("  screenshot:         " + screenshot)
    print("  program exit code:  %d" % code)
    ok = answer.get("ok") and decode is not None and decode.returncode == 0 and code == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
