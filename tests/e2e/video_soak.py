#!/usr/bin/env python3
"""Soak of the review player in the real window: clips of 30 fps (with and without audio) and of 12 fps
(laid out as the program's captured clips: no B-frames, movie box last) play in the coach's analysis
video pane from their start to their end, again and again, composited and not, while busy loops (and
whatever else runs on the machine) load it. Not run by CI: a run takes many minutes.

usage: video_soak.py <mirelo-zandit-desktop> [--runs N] [--seconds S] [--busy N] [--modes off,on]
                     [--clips 30fps,...] [--windows N] [--control] [--stall S] [--speed 0.25|0.5|1]

--busy N: busy loops beside the soak (one per core by default); give --busy 0 to all but one of several
soaks run side by side. --windows N: N more copies of the program, each showing its window on an X
server of its own, running for the whole soak. --control: the player's stall recovery is taken from
the pane's video before each play (the program is not changed), to show what it saves: a play whose
position stands still for STUCK_MS is ended and counted as stuck. --stall S: at S seconds into each play
the engine's stall is put in, as WebKit showed it: the clip stops where it is (still "playing"), a seek
where it stands does not free it yet leaves its position half a millisecond on, and only a reload frees
it; the player's seeks and reloads are counted, and a play standing still for STUCK_MS counts as stuck.
--speed X: each play runs at X, set with the player's speed button; with --stall, the video's rate and
what the bar shows a moment after the reload are kept for the summary.

Prints one line per play and one summary line per mode and clip: plays that reached their end (and, in a
control run, those that got stuck), the player's recoveries (seeks where the video stood, reloads; in a
control run those it tried) and the longest wall time of a play.
"""

import argparse
import contextlib
import multiprocessing
import os
import subprocess
import sys
import time

import mz_e2e as e2e
from webdriver import Driver

if len(sys.argv) > 1 and os.path.isfile(sys.argv[1]):
    os.environ.setdefault("MZ_PROGRAM", os.path.abspath(sys.argv[1]))  # video_pane_test reads it on import
from video_pane_test import ANALYSIS_ID, CONVERSATION, SCENARIO, open_conversation, standin_control  # noqa: E402

CLIPS = {
    "30fps": ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "60",
              "-movflags", "+faststart"],
    "30fps+audio": ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "60", "-c:a", "aac", "-movflags", "+faststart"],
    "12fps-captured": ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=12", "-c:v", "libx264", "-bf", "0", "-pix_fmt",
                       "yuv420p", "-g", "24"],
}

# The clips' frame durations: the position must pass where it was by more than this to count as moving.
FRAME_S = {"30fps": 1 / 30, "30fps+audio": 1 / 30, "12fps-captured": 1 / 12}

# How long a control run's play may stand still before it counts as stuck and is ended.
STUCK_MS = 20000

# Opens the pane from the discussion bar's chip (closing an open one first), plays the clip from its
# start and waits for its end: each seek and load the page did not ask for is the player's recovery.
# In a control run (`control`) the pane's video is first kept from recovering: its load() does nothing
# and its position takes no writes but this script's, so the player's tries are only counted.
PLAY_TO_END = """
const [scenario, analysisId, limitMs, control, stuckMs, frameS, stallAtS, speedX] = arguments;
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const deadline = Date.now() + limitMs;
const until = async (what, get) => {
  for (;;) {
    const value = get();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out: ' + what);
    await wait(100);
  }
};
(async () => {
  const close = document.querySelector('.mzv-pane__close');
  if (close) { close.click(); await until('the pane closed', () => !document.querySelector('.mzv-pane video')); }
  const chip = await until('the discussed analysis', () => [...document.querySelectorAll('.mzd-bar button.mzd-chip')]
    .find((b) => b.title.includes(scenario) || b.title.endsWith('#' + analysisId)));
  chip.click();
  const video = await until('the pane video', () => document.querySelector('.mzv-pane video'));
  const seen = { seeking: [], loadstart: 0, waiting: 0, ended: false };
  // What the page read around each stand-still: [ms since the play began, what, position], the position
  // to the microsecond (a seek where the clip stands may move it by less than a millisecond).
  const trace = [];
  let began = Date.now();
  const note = (what) => trace.length < 200 && trace.push([Date.now() - began, what, +video.currentTime.toFixed(6)]);
  video.addEventListener('seeking', () => { seen.seeking.push(+video.currentTime.toFixed(3)); note('seeking'); });
  video.addEventListener('seeked', () => note('seeked'));
  video.addEventListener('loadstart', () => { seen.loadstart += 1; note('loadstart'); });
  video.addEventListener('loadedmetadata', () => note('loadedmetadata'));
  video.addEventListener('playing', () => note('playing'));
  video.addEventListener('waiting', () => { seen.waiting += 1; note('waiting'); });
  video.addEventListener('ended', () => (seen.ended = true));
  await until('the video length', () => (Number.isFinite(video.duration) && video.duration > 0) || video.error);
  const tried = { seeks: 0, reloads: 0 };
  let ownWrite = false;
  const setTime = (s) => { ownWrite = true; try { video.currentTime = s; } finally { ownWrite = false; } };
  if (control) {
    const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentTime');
    Object.defineProperty(video, 'currentTime', {
      configurable: true,
      get() { return position.get.call(this); },
      set(s) { if (ownWrite) position.set.call(this, s); else tried.seeks += 1; },
    });
    video.load = () => { tried.reloads += 1; };
  }
  if (video.currentTime !== 0) setTime(0);
  const speedButton = document.querySelector('.mzv-bar__speed');
  for (let i = 0; i < 3 && speedButton.textContent !== speedX + '\u00d7'; i += 1) {
    const was = speedButton.textContent;
    speedButton.click();
    await until('the speed button', () => speedButton.textContent !== was);
  }
  await until('the speed', () => video.playbackRate === speedX);
  const bar = () => ({ rate: video.playbackRate, paused: video.paused, speed: speedButton.textContent,
                       play: document.querySelector('.mzv-bar__button:not([data-step])').getAttribute('aria-label') });
  // With its sound if the page may; muted where the engine refuses to play sound unasked, with the
  // player's own mute button, so the player keeps it muted as it keeps a user's mute. A loaded page may
  // leave play()'s promise pending: the position tells whether it plays.
  const tryPlay = () => Promise.race([video.play().then(() => null, (error) => String(error)), wait(5000).then(() => null)]);
  const refused = await tryPlay();
  if (refused) {
    document.querySelector('.mzv-volume > button').click();
    await until('the video muted', () => video.muted);
    await tryPlay();
  }
  await until('the video playing', () => !video.paused || video.error || seen.ended);
  await until('no seek under way', () => !video.seeking);
  const startSeeks = seen.seeking.length;
  const startLoads = seen.loadstart;
  const started = began = Date.now();
  trace.length = 0;
  // Standing still until the position passes where it was last seen moving by more than a frame: a hair
  // off after a seek, or 0 during a reload, is no playing on.
  let last = video.currentTime, lastMove = Date.now(), longestStill = 0, stuck = false, read = null, noted = false;
  const stall = stallAtS === null ? null : { at: null, seeks: [], reloads: 0, freedAfterMs: null, afterReload: null };
  while (!seen.ended && !video.error && Date.now() < deadline) {
    await wait(200);
    if (stall && stall.at === null && video.currentTime >= stallAtS) {
      // The pipeline stops (its real rate 0) while the page still reads it as playing at its rate.
      const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentTime');
      const speed = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'playbackRate');
      let frozenAt = stall.at = position.get.call(video);
      const stalledAt = Date.now();
      const rate = speed.get.call(video);
      speed.set.call(video, 0);
      Object.defineProperty(video, 'playbackRate', { configurable: true, get: () => rate, set() {} });
      Object.defineProperty(video, 'currentTime', {
        configurable: true,
        get: () => frozenAt,
        set(s) { stall.seeks.push(+s.toFixed(6)); frozenAt = s + 0.0005; },
      });
      video.load = () => {
        stall.reloads += 1;
        stall.freedAt = Date.now();
        stall.freedAfterMs = stall.freedAt - stalledAt;
        for (const name of ['currentTime', 'playbackRate', 'load']) delete video[name];
        speed.set.call(video, rate);
        video.load();
      };
    }
    // What the video and the bar say a moment after the reload.
    if (stall && stall.freedAt && stall.afterReload === null && Date.now() - stall.freedAt > 1500) {
      stall.afterReload = bar();
    }
    const now = video.currentTime;
    if (now > last + frameS) { last = now; lastMove = Date.now(); }
    else if (Date.now() - lastMove >= 1000 && (now !== read || !noted)) { note('still'); noted = true; }
    if (Date.now() - lastMove < 1000) noted = false;
    read = now;
    longestStill = Math.max(longestStill, Date.now() - lastMove);
    if ((control || stall) && longestStill >= stuckMs) { stuck = true; video.pause(); break; }
  }
  return { ended: seen.ended, stuck, tried, muted: video.muted, refused, at: video.currentTime, duration: video.duration, error: video.error && video.error.code,
           seeks: seen.seeking.slice(startSeeks), reloads: seen.loadstart - startLoads, waiting: seen.waiting,
           wallMs: Date.now() - started, longestStillMs: longestStill, readyState: video.readyState, paused: video.paused,
           trace: trace.length > 0 ? trace : undefined, stall };
})().then(done, (error) => done({ failed: String(error) }));
"""


def busy():
    while True:
        pass


def make_clip(path, name, seconds):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + CLIPS[name][:CLIPS[name].index("-c:v")] + ["-t", str(seconds)]
                   + CLIPS[name][CLIPS[name].index("-c:v"):] + [path], check=True)


def start_windows(program, count, stack):
    """`count` more copies of the program, each with its window shown on an X server of its own; they
    run until `stack` closes their stages, which are returned."""
    stages = []
    for n in range(count):
        stage = stack.enter_context(e2e.Stage(program, "soak-window-%d" % (n + 1), own_display=True))
        stages.append(stage)
        stage.start()
        window = stage.main_window(120)
        shown = window is not None and e2e.wait_for(lambda: e2e.viewable(window), 120, step=0.5)
        print("window %d: program %d on %s, %s" % (n + 1, stage.process.pid, stage.display(),
                                                   "shown" if shown else "NOT shown"), flush=True)
    return stages


def soak_mode(program, compositing, clips, runs, seconds, control, stall_at, speed):
    results = {}
    with e2e.Stage(program, "video-soak") as stage:
        target = os.path.join(stage.data_root, "sessions", str(ANALYSIS_ID), "video.mp4")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        make_clip(target, clips[0], seconds)
        driver = Driver(stage)
        stage.start(extra_env=dict(driver.automation_env(), MZ_WEB_COMPOSITING=compositing))
        standin_control(stage.companions(120)["sidecar"], "set", CONVERSATION)
        driver.connect(timeout=120)
        driver.set_script_timeout(600000)
        driver.wait_for_bridge(120)
        open_conversation(driver)
        limit_ms = int(seconds * 1000 * 6 / speed + 120000)
        for name in clips:
            make_clip(target, name, seconds)
            outcomes = results[name] = []
            for run in range(runs):
                arguments = [SCENARIO, ANALYSIS_ID, limit_ms, control, STUCK_MS, FRAME_S[name], stall_at, speed]
                outcome = driver.execute_async(PLAY_TO_END, arguments, timeout=limit_ms / 1000 + 60)
                outcomes.append(outcome)
                print("compositing=%s %s run %d: %s" % (compositing, name, run + 1, outcome), flush=True)
        driver.end()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--busy", type=int, default=os.cpu_count())
    parser.add_argument("--modes", default="off,on")
    parser.add_argument("--clips", default=",".join(CLIPS))
    parser.add_argument("--windows", type=int, default=0)
    parser.add_argument("--control", action="store_true")
    parser.add_argument("--stall", type=float, default=None)
    parser.add_argument("--speed", type=float, choices=(0.25, 0.5, 1), default=1)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    loops = [multiprocessing.Process(target=busy, daemon=True) for _ in range(args.busy)]
    for loop in loops:
        loop.start()
    # A closing stage ends what runs below this process: the loops are the soak's own.
    e2e.spared_pids.update(loop.pid for loop in loops)
    try:
        with contextlib.ExitStack() as windows:
            stages = start_windows(program, args.windows, windows)
            for mode in args.modes.split(","):
                summarise(mode, soak_mode(program, mode, args.clips.split(","), args.runs, args.seconds, args.control,
                                          args.stall, args.speed), args)
            if stages:
                print("windows still running at the end: %d/%d" % (sum(s.process.poll() is None for s in stages),
                                                                   len(stages)), flush=True)
    finally:
        for loop in loops:
            loop.terminate()
        for loop in loops:
            loop.join()


def summarise(mode, results, args):
    for name, outcomes in results.items():
        ended = sum(1 for o in outcomes if o.get("ended"))
        nudges = sum(len(o.get("seeks", [])) for o in outcomes)
        reloads = sum(o.get("reloads", 0) for o in outcomes)
        longest = max((o.get("wallMs", 0) for o in outcomes), default=0)
        still = max((o.get("longestStillMs", 0) for o in outcomes), default=0)
        line = "SOAK compositing=%s clip=%s ended=%d/%d" % (mode, name, ended, len(outcomes))
        if args.control:
            stuck = sum(1 for o in outcomes if o.get("stuck"))
            tried_seeks = sum(o.get("tried", {}).get("seeks", 0) for o in outcomes)
            tried_reloads = sum(o.get("tried", {}).get("reloads", 0) for o in outcomes)
            line += " stuck=%d control: recoveries tried and kept from the video: seeks=%d reloads=%d" % (
                stuck, tried_seeks, tried_reloads)
        else:
            line += " recoveries: seeks=%d reloads=%d" % (nudges, reloads)
        if args.stall is not None:
            stalls = [o["stall"] for o in outcomes if o.get("stall") and o["stall"].get("at") is not None]
            line += " stall put in at %gs: stalled=%d stuck=%d seeks_while_stalled=%d freed_by_reload_after_ms=%s" % (
                args.stall, len(stalls), sum(1 for o in outcomes if o.get("stuck")),
                sum(len(st["seeks"]) for st in stalls), sorted(st["freedAfterMs"] for st in stalls if st["freedAfterMs"]))
            kept = [st["afterReload"] for st in stalls if st.get("afterReload")]
            # The bar is true when it shows the speed the video plays at, and Pause only while it plays.
            line += " after the reload at %gx: rate kept %d/%d, playing %d/%d, bar true %d/%d" % (
                args.speed, sum(1 for a in kept if a["rate"] == args.speed), len(kept),
                sum(1 for a in kept if not a["paused"]), len(kept),
                sum(1 for a in kept if a["speed"] == "%g\u00d7" % a["rate"]
                    and a["play"] == ("Play" if a["paused"] else "Pause")), len(kept))
        print(line + " longest_play_ms=%d longest_still_ms=%d busy=%d windows=%d load=%s"
              % (longest, still, args.busy, args.windows, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()
