#!/usr/bin/env python3
"""Replay exports asked over the capture-control protocol of the running program, beside the peer.

Starts the stand-in game (1920x1080 unless --size) and the program with automatic capture on (as scripts/demo.py
does), lets it capture, then asks for clips of 10, 30 and 60 s in alternating rounds, timing each from
the request's sending to its answer. The peer is ffmpeg's copy loop of the same clip's bytes into a new
MP4 plus one fsync of it, run right after. From the program's own log each export is broken down into
its arrival (the request's sending to the handler's first line), the checks (to the queueing), the
hand-off and snapshot (the worker's intake taking the command and the mux thread's start, both as the
program logs them to a hundredth of a ms), the mux (writes, file and
folder fsync; the hash runs beside them), the receipt and the answer's way back. Beside them, the disk's own floor: the same bytes written from memory with
writeback started and one fsync, nothing else. With --long, five 295 s
clips are timed too and compared with their isolated time (the same clip remuxed by our writer in
capture_export_bench is not available here; the peer is the reference). A 295 s window ending 1.5 s ago
fits the buffer only while its front keyframe is old enough: a request refused for that is asked again
when it fits, and the refusals are counted. Prints the medians and one ratio line with the goals.

usage (in xvfb-run and dbus-run-session, pinned with taskset):
  export_control_bench.py BUILD_DIR [--rounds N] [--long] [--size WxH] [--keep]
"""

import argparse
import ctypes
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "scripts"))
import demo  # noqa: E402  (lays out the program and speaks the control protocol)


def load_note():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return "load %s %s %s on %d cpus" % (one, five, fifteen, os.cpu_count())


def peer_seconds(clip, folder):
    """ffmpeg's copy loop of the clip ("-benchmark" rtime) plus one fsync of its output."""
    out = os.path.join(folder, "peer.mp4")
    run = subprocess.run(["ffmpeg", "-nostdin", "-benchmark", "-v", "info", "-y", "-i", clip, "-c", "copy", out],
                         capture_output=True, text=True)
    found = re.search(r"rtime=([0-9.]+)s", run.stderr)
    if run.returncode != 0 or not found:
        return None
    t0 = time.perf_counter()
    fd = os.open(out, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    synced = time.perf_counter() - t0
    os.remove(out)
    return float(found.group(1)) + synced


_libc = ctypes.CDLL(None, use_errno=True)
_libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_uint]
SYNC_FILE_RANGE_WRITE = 2


def disk_floor_seconds(clip, folder):
    """What the disk itself needs for the clip's bytes, with nothing else: written from memory into a new
    file in 1 MiB batches through one reused buffer (as our writer does), writeback started after each
    batch, then one fsync. No exporter that makes the bytes durable can be faster than this."""
    with open(clip, "rb") as f:
        data = f.read()
    stage = bytearray(1 << 20)
    view = memoryview(data)
    # Read through once first: our packets are memory the program has touched, not fresh pages, whose
    # first reads cost a fault each on a virtual machine.
    for at in range(0, len(data), len(stage)):
        n = min(len(stage), len(data) - at)
        stage[:n] = view[at:at + n]
    out = os.path.join(folder, "floor.bin")
    t0 = time.perf_counter()
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    at = 0
    while at < len(data):
        n = min(len(stage), len(data) - at)
        stage[:n] = view[at:at + n]
        os.write(fd, memoryview(stage)[:n])
        _libc.sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE)
        at += n
    os.fsync(fd)
    took = time.perf_counter() - t0
    os.close(fd)
    os.remove(out)
    return took


def breakdown(log_path, request_id, sent_ms, answered_ms):
    """(arrival, checks, hand-off and snapshot, mux, receipt, answer, the mux's writes, its file fsync, its
    folder fsync, its requests to start writeback, its checks and plan before the file, its wait for the hash)
    in ms for one request. Elapsed figures come from the program's log lines; arrival (the
    request's sending to the handler's first line), checks (to the queueing) and answer (the receipt's
    line to the answer's arrival) from their whole-ms time stamps on the same clock as the client's."""
    with open(log_path, errors="replace") as f:
        text = f.read()
    at = text.rfind("handle_export: id=" + request_id + " ")
    if at < 0:
        return None
    lines = text[text.rfind("\n", 0, at) + 1:].splitlines()

    def stamp(line):
        return int(line.split(" ", 1)[0])
    began = stamp(lines[0])
    queued = taken = mux_began = mux = waited = answered = receipt_at = None
    input_ms = 0.0
    take_ms = start_ms = None  # the program's own sub-millisecond figures, where it logs them
    steps = (0.0,) * 6
    for line in lines:
        if queued is None and "handle_export: queued" in line:
            queued = stamp(line)
        if taken is None and "worker: command received" in line:
            taken = stamp(line)
            m = re.search(r"waited_ms=([0-9.]+)", line)
            take_ms = float(m.group(1)) if m else None
        m = re.search(r"mux: begin started_ms=([0-9.]+)", line)
        if m and start_ms is None:
            start_ms = float(m.group(1))
        m = re.search(r"worker: mux spawning .* input_ms=([0-9.]+)", line)
        if m and mux_began is None:
            input_ms = float(m.group(1))
        if mux_began is None and "mux: begin" in line:
            mux_began = stamp(line)
        m = re.search(r"mux: ok .*elapsed_ms=(\d+) write_ms=([0-9.]+) fsync_ms=([0-9.]+) dir_fsync_ms=([0-9.]+) writeback_ms=([0-9.]+) "
                      r"before_open_ms=([0-9.]+) hash_wait_ms=([0-9.]+)", line)
        if m and mux is None:
            mux = int(m.group(1))
            steps = tuple(float(m.group(i)) for i in (2, 3, 4, 5, 6, 7))
        m = re.search(r"wait_for_export: receipt .*elapsed_ms=(\d+)", line)
        if m and waited is None:
            waited = int(m.group(1))
        m = re.search(r"receipt published .*elapsed_ms=(\d+)", line)
        if m and answered is None:
            answered, receipt_at = int(m.group(1)), stamp(line)
            break
    if None in (queued, taken, mux_began, mux, waited, answered):
        return None
    return (began - sent_ms, queued - began, waited - mux, mux, answered - waited - (queued - began),
            answered_ms - receipt_at) + steps + (taken - queued if take_ms is None else take_ms,
                                                 mux_began - taken if start_ms is None else start_ms, input_ms)


def coverage_shortfall_s(log_path, request_id):
    """For a refusal because the replay buffer does not yet reach back to the window's start: how far its
    oldest packet (a keyframe) lies after that start, in seconds, from the worker's buffer line."""
    with open(log_path, errors="replace") as f:
        text = f.read()
    at = text.rfind("handle_export: id=" + request_id + " ")
    found = re.search(r"replay buffer: .* first_pts=Some\((\d+)\) .* window=(\d+)\.\.", text[at:]) if at >= 0 else None
    if not found or "kind=MissingKeyframeCoverage" not in text[at:]:
        return None
    return (int(found.group(1)) - int(found.group(2))) / 1e7


def failure_lines(log_path, request_id):
    """The worker's and the mux's lines about a failed request (its kind, the replay buffer's state)."""
    with open(log_path, errors="replace") as f:
        text = f.read()
    at = text.rfind("handle_export: id=" + request_id + " ")
    lines = text[at:].splitlines() if at >= 0 else []
    return " | ".join(line for line in lines if "kind=" in line or "buffer" in line)[:1500]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--size", default="1920x1080", help="the stand-in game's window")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder (the program's log) and say where")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = tempfile.mkdtemp(prefix="mz-export-control-bench-")
    home = os.path.join(out, "home")
    data_root = os.path.join(home, ".local", "share", "com.mirelozandit.desktop")
    records = os.path.join(out, "standin-records")
    os.makedirs(data_root)
    os.makedirs(records)
    program = demo.lay_out(build, out)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"), MZ_STANDIN_RECORD_DIR=records)
    with open(os.path.join(data_root, "capture-enabled.json"), "w") as f:
        f.write('{"enabled":true}')

    game = subprocess.Popen([os.path.join(build, "standins", "FPSAimTrainer-Win64-Shipping.exe"), "--width", args.size.split("x")[0],
                             "--height", args.size.split("x")[1]],
                            stdout=subprocess.PIPE, text=True)
    game.stdout.readline()
    shell_log = open(os.path.join(out, "program-stderr.log"), "w")
    shell = subprocess.Popen([program], env=env, stdout=shell_log, stderr=subprocess.STDOUT)
    figures = {}
    refusals = {}
    try:
        def runtime_env():
            try:
                return demo.runtime_env(records)
            except ValueError:  # the stand-in is still writing its record
                return None
        renv = demo.wait_for("the local runtime to start", runtime_env, 60)
        address, secret = renv["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR"], renv["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"]

        def capturing():
            status = demo.control(address, {"type": "status", "secret": secret})["status"]
            return status if status["phase"] == "capturing" else None
        session = demo.wait_for("capture of the game window", capturing, 60)["captureSessionId"]
        lengths = [10, 30, 60]
        started = time.time()
        time.sleep(max(lengths) + 3)
        runs = [(s, r) for r in range(args.rounds) for s in lengths]
        if args.long:
            time.sleep(max(0, 298 - (time.time() - started)))
            runs += [(295, r) for r in range(5)]
        log_path = os.path.join(data_root, "logs", "native.log")
        for n, (seconds, _) in enumerate(runs):
            for attempt in range(4):
                request_id = "bench-%d-%d" % (n, attempt)
                now = int(time.time() * 1000)
                sent_ms = time.time() * 1000
                t0 = time.perf_counter()
                answer = demo.control(address, {"type": "exportReplay", "secret": secret, "requestId": request_id, "runId": 1,
                                                "captureSessionId": session, "startEpochMs": now - 1500 - 1000 * seconds,
                                                "endEpochMs": now - 1500})
                ours = time.perf_counter() - t0
                answered_ms = time.time() * 1000
                # The buffer keeps 300 s back from its newest packet, then drops the front up to the next
                # keyframe: it reaches 295 to 300 s back, one GOP (60 frames, 5 s at 12 fps) apart. A window
                # that starts 296.5 s back fits only while the front keyframe is old enough; ask again once
                # it is (the refusal's own buffer line says when), as the runtime would.
                shortfall = coverage_shortfall_s(log_path, request_id) if not answer.get("ok") else None
                if shortfall is None:
                    break
                refusals.setdefault(seconds, []).append(shortfall)
                time.sleep(shortfall + 0.3)
            if not answer.get("ok"):
                print("export of %d s failed: %s; the program's log: %s" % (seconds, answer, failure_lines(log_path, request_id)),
                      file=sys.stderr)
                continue
            clip = os.path.join(data_root, "runs", "1", "video-%s.mp4" % request_id)
            peer = peer_seconds(clip, out)
            floor = disk_floor_seconds(clip, out)
            f = figures.setdefault(seconds, {"ours": [], "peer": [], "floor": [], "parts": [], "mib": 0})
            f["ours"].append(ours)
            f["peer"].append(peer)
            f["floor"].append(floor)
            f["mib"] = os.path.getsize(clip) / 1048576
            f["parts"].append(breakdown(log_path, request_id, sent_ms, answered_ms))
            os.remove(clip)
            os.remove(os.path.join(data_root, "runs", "1", "video-%s.receipt.json" % request_id))
            time.sleep(1)
    finally:
        shell.terminate()
        try:
            shell.wait(timeout=90)
        except subprocess.TimeoutExpired:
            shell.kill()
            shell.wait()
        game.terminate()
        game.wait()
        shell_log.close()

    ratios = []
    floors = []  # the disk's own time for the bytes, beside the peer: how far below it no export can go
    for seconds in sorted(figures):
        f = figures[seconds]
        ours, peer = statistics.median(f["ours"]), statistics.median([p for p in f["peer"] if p] or [0])
        floor = statistics.median(f["floor"])
        parts = [p for p in f["parts"] if p]
        med = [statistics.median(p[i] for p in parts) for i in range(15)] if parts else [0] * 15
        print("export of %d s at %s over the control protocol (%.1f MiB), %d runs: ours median %.0f ms (min %.0f), "
              "peer median %.0f ms (min %.0f); medians from the log: arrival %.0f, checks %.0f, hand-off+snapshot %.0f "
              "(worker takes it %.2f, snapshot and mux start %.2f of which the input %.2f), "
              "mux %.0f (plan %.0f, writes %.0f, writeback requests %.0f, file fsync %.0f, hash and receipt tail %.0f, folder fsync %.0f), "
              "receipt %.0f, answer %.0f ms; the disk's own floor for these bytes median %.0f ms (min %.0f)"
              % (seconds, args.size, f["mib"], len(f["ours"]), ours * 1e3, min(f["ours"]) * 1e3, peer * 1e3,
                 min([p for p in f["peer"] if p] or [0]) * 1e3, med[0], med[1], med[2], med[12], med[13], med[14], med[3], med[10], med[6], med[9], med[7], med[11], med[8],
                 med[4], med[5], floor * 1e3, min(f["floor"]) * 1e3))
        if seconds == 295:
            within = sum(1 for o, p in zip(f["ours"], f["peer"]) if p and o <= 1.2 * p)
            asked = sum(1 for s, _ in runs if s == seconds)
            ratios.append("295s_within_1.2x_peer=%d/%d(goal 5/5)" % (within, asked))
            if refusals.get(seconds):
                print("export of %d s: %d requests came before the buffer reached back to their start (by %s s) and were asked "
                      "again; only the answered ones are timed" % (seconds, len(refusals[seconds]),
                                                                  ", ".join("%.2f" % r for r in refusals[seconds])))
        elif peer > 0:
            ratios.append("ours/peer_%ds=%.3f(goal<=%s)" % (seconds, ours / peer, "0.8" if seconds == 10 else "0.6"))
            floors.append("disk_floor/peer_%ds=%.3f" % (seconds, floor / peer))
    # The first export after the idle start (the first 10 s one) can pay in its writes for memory the
    # kernel has not touched lately (on a virtual machine with shadow paging, a fault per page): the
    # writer's staging buffer, set up at capture start, and the page cache's fresh pages.
    tens = figures.get(10, {}).get("parts", [])
    later = [p[6] for p in tens[1:] if p]
    if tens and tens[0] and later:
        print("first export in the process (10 s): writes %.1f ms; the later 10 s exports' median %.1f ms"
              % (tens[0][6], statistics.median(later)))
    print("ratios export-over-control: %s (%s)" % (" ".join(ratios), load_note()))
    if floors:
        print("for reference, the disk alone: %s" % " ".join(floors))
    if args.keep:
        print("kept %s" % out)
    else:
        shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
