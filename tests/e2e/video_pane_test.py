#!/usr/bin/env python3
"""The real window driven through WebKitWebDriver: a clip that the program exported from the stand-in game
over the capture-control protocol, placed where the local runtime keeps an analysis's video, plays in the
coach's analysis video pane and seeks to a timeline marker; the step buttons move one of the clip's own
frames, the vertical volume slider follows the mouse, the keys and a real wheel (sent through the X server),
and the video bar keeps one row at the narrowest window.

usage: video_pane_test.py <mirelo-zandit-desktop>

The web view composites only where the machine has a GPU; MZ_WEB_COMPOSITING=on runs it composited here
too (on software GL).
"""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import urllib.request

import mz_e2e as e2e
from webdriver import Driver, WebDriverError

sys.path.insert(0, e2e.STANDINS)
from control_client import ControlClient  # noqa: E402

e2e.program_path()  # takes the program off the command line before unittest reads it
ANALYSIS_ID = 41  # the stand-in runtime's analysis with a kill marker at 2000 ms (routes_analysis.py)
MARKER_MS = 2000
SCENARIO = "VT Pasu Rasp Intermediate"  # its scenario, which its chip is named after
SESSION_ID = 7
PLAY_ON_S = 1.5  # how far the clip plays from its start before the marker is pressed: past its first megabyte

OPEN_AND_SEEK = """
const [markerMs, scenario, analysisId, playOnS] = arguments;
const deadline = Date.now() + 90000;
const until = async (what, get) => {
  for (;;) {
    const value = get();
    if (value) return value;
    if (Date.now() > deadline) {
      const v = window.__paneVideo;
      const pane = document.querySelector('.mzv-pane');
      throw new Error('timed out: ' + what + (v ? ' (video ready ' + v.readyState + ', network ' + v.networkState
        + ', error ' + (v.error && v.error.code) + ', src ' + v.currentSrc + ', attached ' + v.isConnected + ')' : '')
        + ' chips: ' + [...document.querySelectorAll('.mzd-chip')].map((b) => b.title + '|' + b.textContent).join(', ')
        + ' events: ' + (window.__ev || []).join(' ') + ' pane: ' + (pane ? pane.outerHTML.slice(0, 1500) : 'none') + ' url ' + location.href);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
};
(async () => {
  // Named after its scenario, or by its number while its record is not listed.
  const chip = await until('the discussed analysis', () => [...document.querySelectorAll('.mzd-bar button.mzd-chip')]
    .find((b) => b.title.includes(scenario) || b.title.endsWith('#' + analysisId)));
  chip.click();
  const video = await until('the pane video', () => document.querySelector('.mzv-pane video'));
  window.__paneVideo = video;
  // The media events, for the message of a time-out.
  window.__ev = [];
  for (const n of ['loadedmetadata', 'canplay', 'error', 'emptied', 'stalled', 'waiting', 'seeking', 'seeked', 'pause', 'play', 'ended']) {
    video.addEventListener(n, () => window.__ev.push(n + '@' + video.currentTime.toFixed(3)));
  }
  await until('the video length', () => Number.isFinite(video.duration) && video.duration > 0);
  await until('the marker', () => document.querySelector('.mzv-marker__hit[data-time-ms="' + markerMs + '"]'));
  video.muted = true;
  // The marker is pressed from the time update that shows playback has gone on for a while, not from a
  // timer: a loaded page's timers can lag until the clip has played out.
  let playedOn = null;
  const pressed = new Promise((resolve) => {
    const onTime = () => {
      if (!(video.currentTime > playOnS)) return;
      video.removeEventListener('timeupdate', onTime);
      playedOn = { time: video.currentTime, ended: window.__ev.some((e) => e.startsWith('ended@')) };
      const seeked = new Promise((r) => video.addEventListener('seeked', r, { once: true }));
      document.querySelector('.mzv-marker__hit[data-time-ms="' + markerMs + '"]').click();
      resolve(seeked);
    };
    video.addEventListener('timeupdate', onTime);
  });
  await video.play().catch(() => {});
  let arrived = false;
  await Promise.race([pressed.then((seeked) => seeked).then(() => (arrived = true)),
                      until('playback and the seek', () => arrived || video.error)]);
  await until('the seek', () => !video.seeking && video.paused);
  // A loaded page can report the picture's size a moment after the seek has ended.
  await until('the picture size', () => video.videoWidth > 0 || video.error);
  await new Promise((r) => setTimeout(r, 300));
  return { currentTime: video.currentTime, duration: video.duration, error: video.error ? video.error.code : null,
           width: video.videoWidth, src: video.currentSrc, playedOn, events: window.__ev };
})().then(done, (error) => done({ failed: String(error) }));
"""


# Plays on from the marker for a moment, so the player sees frames follow each other, then pauses.
PLAY_ON_AND_PAUSE = """
const video = document.querySelector('.mzv-pane video');
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const from = video.currentTime;
  const deadline = Date.now() + 60000;
  // A loaded page can leave play()'s promise pending: the position says whether it plays.
  await Promise.race([video.play().catch(() => {}), wait(3000)]);
  while (!(video.currentTime > from + 0.6) && Date.now() < deadline) await wait(30);
  video.pause();
  while ((video.seeking || !video.paused) && Date.now() < deadline) await wait(30);
  await wait(300);
  return { time: video.currentTime, played: video.currentTime > from + 0.6 };
})().then(done, (error) => done({ failed: String(error) }));
"""

# The position once a seek the page started has ended.
SETTLED_TIME = """
const video = document.querySelector('.mzv-pane video');
(async () => {
  const deadline = Date.now() + 30000;
  await new Promise((r) => setTimeout(r, 200));
  while (video.seeking && Date.now() < deadline) await new Promise((r) => setTimeout(r, 30));
  return { time: video.currentTime, seeking: video.seeking, frameMs: Number(document.querySelector('.mzv-bar').dataset.frameMs) };
})().then(done, (error) => done({ failed: String(error) }));
"""

VOLUME_STATE = """
const slider = document.querySelector('.mzv-volume [role="slider"]');
const popover = document.querySelector('.mzv-volume__popover').getBoundingClientRect();
const track = document.querySelector('.mzv-volume__track').getBoundingClientRect();
const video = document.querySelector('.mzv-pane video');
return { volume: video.volume, muted: video.muted, shown: document.querySelector('.mzv-volume__value').textContent,
         popover: [Math.round(popover.width), Math.round(popover.height)], track: [track.width, track.height],
         value: slider.getAttribute('aria-valuenow'), orientation: slider.getAttribute('aria-orientation'),
         glyph: document.querySelector('.mzv-volume > button svg').dataset.glyph,
         scroll: document.querySelector('.mzv-pane__body').scrollTop };
"""

# Every control of the video bar on one row, inside the bar.
BAR_LAYOUT = """
const bar = document.querySelector('.mzv-bar');
const box = bar.getBoundingClientRect();
const items = [...bar.children].map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0);
return { windowWidth: window.innerWidth, barRight: box.right, middles: items.map((r) => Math.round(r.top + r.height / 2)),
         rights: items.map((r) => Math.round(r.right)), overflow: bar.scrollWidth - bar.clientWidth };
"""

TRACK_BOX = """
const r = document.querySelector('.mzv-volume__track').getBoundingClientRect();
return { x: Math.round(r.left + r.width / 2), top: r.top, height: r.height };
"""

CENTRE_OF = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), left: r.left, width: r.width };
"""


# The engine's stall as WebKit showed it, put in the pane's video: the clip stops (its pipeline's rate 0)
# while the page still reads it playing at its rate; a seek where it stands does not free it, yet its
# position reads half a millisecond on afterwards; only a reload frees it. With `atS` the page reads it
# stopped there; with `rateOnly` only the engine's rate is 0 and the page reads the engine's own position
# (which WebKit reads as 0 during a seek to the clip's end while the rate is 0), each seek reaching the
# engine; with `passSeeks` each seek also reaches the engine, which fires its own "seeking" for it;
# `onFirstSeek` runs once the running task is done after the first seek (the watch's), before the engine
# goes on; `onReload` runs as the reload has started (the element reading 0, its clip not yet back).
# `log` keeps, in order, each seek given, the engine's "seeking" (with where the engine stands) and the
# reload.
STALL_HELPERS = """
const video = document.querySelector('.mzv-pane video');
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (get, ms) => {
  const deadline = Date.now() + ms;
  while (!get()) {
    if (Date.now() > deadline) return false;
    await wait(50);
  }
  return true;
};
const bar = () => ({ play: document.querySelector('.mzv-bar__button:not([data-step])').getAttribute('aria-label'),
                     speed: document.querySelector('.mzv-bar__speed').textContent });
const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentTime');
const putInStall = ({ atS = null, rateOnly = false, passSeeks = false, onFirstSeek = null, onReload = null } = {}) => {
  const speed = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'playbackRate');
  let frozenAt = atS === null ? position.get.call(video) : atS;
  const rate = speed.get.call(video);
  const started = performance.now();
  const stall = { at: frozenAt, writes: [], loads: 0, log: [], freedAfterMs: null };
  const note = (...what) => stall.log.push([Math.round(performance.now() - started), ...what]);
  const onSeeking = () => note('seeking', +position.get.call(video).toFixed(4));
  video.addEventListener('seeking', onSeeking);
  speed.set.call(video, 0);
  Object.defineProperty(video, 'playbackRate', { configurable: true, get: () => rate, set() {} });
  Object.defineProperty(video, 'currentTime', { configurable: true, get: () => (rateOnly ? position.get.call(video) : frozenAt), set(s) {
    stall.writes.push(+s.toFixed(4));
    note('seek', +s.toFixed(4));
    frozenAt = s + 0.0005;
    if (passSeeks || rateOnly) position.set.call(video, s);
    if (stall.writes.length === 1 && onFirstSeek) queueMicrotask(onFirstSeek);
  } });
  video.load = () => {
    stall.loads += 1;
    stall.freedAfterMs = Math.round(performance.now() - started);
    note('reload');
    for (const name of ['currentTime', 'playbackRate', 'load']) delete video[name];
    speed.set.call(video, rate);
    video.load();
    if (onReload) onReload();
    setTimeout(() => video.removeEventListener('seeking', onSeeking), 5000);
  };
  return stall;
};
"""

# Playing at 0.25x (the page's clicks set it so), the clip stalls and the watch reloads it: how it plays
# on, what the bar says, and its speed measured over two seconds.
RELOAD_AT_SLOW_SPEED = STALL_HELPERS + """
(async () => {
  await waitFor(() => video.currentTime > 2.3 && !video.paused, 30000);
  const before = Object.assign({ rate: video.playbackRate, paused: video.paused }, bar());
  const stall = putInStall();
  const reloaded = await waitFor(() => stall.loads > 0, 60000);
  const playedOn = await waitFor(() => !video.seeking && video.currentTime > stall.at + 0.1, 30000);
  const from = video.currentTime, wall = performance.now();
  await wait(2000);
  const measured = (video.currentTime - from) / ((performance.now() - wall) / 1000);
  const after = { rate: video.playbackRate, defaultRate: video.defaultPlaybackRate, paused: video.paused,
                  time: video.currentTime };
  return { before, reloaded, playedOn, measured, stall, after: Object.assign(after, bar()) };
})().then(done, (error) => done({ failed: String(error) }));
"""

# Playing at 1x from 5.9 s, the clip stalls; J (2 s back) is pressed as soon as the watch has sent its
# seek, before the engine has taken it: WebKit then fires one "seeking" for both. Where the clip comes back.
USER_SEEK_DURING_OWN_SEEK = STALL_HELPERS + """
(async () => {
  video.currentTime = 5.9;
  await waitFor(() => !video.seeking && video.currentTime >= 5.9 && !video.paused, 30000);
  await wait(300);
  const stall = putInStall({ passSeeks: true, onFirstSeek: () => {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', code: 'KeyJ', bubbles: true, cancelable: true }));
  } });
  const reloaded = await waitFor(() => stall.loads > 0, 60000);
  await waitFor(() => !video.seeking && position.get.call(video) > 0, 20000);
  await wait(1000);
  const afterReload = stall.log.slice(stall.log.findIndex((e) => e[1] === 'reload'));
  const resumed = afterReload.find((e) => e[1] === 'seeking');
  // The engine's "seeking" events for the watch's seek and J's, which came before it took either.
  const seeks = stall.log.map((e, i) => (e[1] === 'seek' ? i : -1)).filter((i) => i >= 0);
  const next = seeks.length > 2 ? seeks[2] : stall.log.findIndex((e) => e[1] === 'reload');
  return { reloaded, stall, resumedAt: resumed ? resumed[2] : null, time: video.currentTime, paused: video.paused,
           seekingsForTwoSeeks: stall.log.slice(seeks[1], next).filter((e) => e[1] === 'seeking').length };
})().then(done, (error) => done({ failed: String(error) }));
"""

# Playing at 1x, the clip stalls 20 ms before its end: whether it ends, and what the bar says.
STAND_STILL_AT_END = STALL_HELPERS + """
(async () => {
  video.currentTime = video.duration - 3;
  await waitFor(() => !video.seeking && video.currentTime > video.duration - 2.7 && !video.paused, 30000);
  const stall = putInStall({ atS: video.duration - 0.02 });
  const stopped = await waitFor(() => bar().play === 'Play', 40000);
  await wait(300);
  return Object.assign({ stopped, stall, ended: video.ended, paused: video.paused, time: video.currentTime,
                         duration: video.duration }, bar());
})().then(done, (error) => done({ failed: String(error) }));
"""


# Playing at 1x from 6.5 s, the clip stalls; "." is pressed as the watch's reload starts, while the element
# reads 0. Where the clip comes back, and whether it plays on from there without the watch stepping in again.
STEP_DURING_RELOAD = STALL_HELPERS + """
(async () => {
  video.currentTime = 6.5;
  await waitFor(() => !video.seeking && video.currentTime >= 7 && !video.paused, 30000);
  if (document.activeElement) document.activeElement.blur();
  let keyAt = null;
  const stall = putInStall({ onReload: () => {
    keyAt = position.get.call(video);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '.', code: 'Period', bubbles: true, cancelable: true }));
  } });
  const reloaded = await waitFor(() => stall.loads > 0, 60000);
  const resumed = await waitFor(() => stall.log.some((e) => e[1] === 'seeking' && e[0] >= stall.freedAfterMs), 20000);
  const back = resumed ? stall.log.find((e) => e[1] === 'seeking' && e[0] >= stall.freedAfterMs)[2] : null;
  const playedOn = await waitFor(() => !video.seeking && video.currentTime > back + 0.3, 20000);
  return { reloaded, keyAt, back, playedOn, stall, time: video.currentTime, paused: video.paused, bar: bar() };
})().then(done, (error) => done({ failed: String(error) }));
"""

PANE_CLOSED = """
const deadline = Date.now() + 30000;
(function poll() {
  if (!document.querySelector('.mzv-pane') || Date.now() > deadline) done(!document.querySelector('.mzv-pane'));
  else setTimeout(poll, 50);
})();
"""

# The paused clip is put `beforeEnd` seconds before its end and its engine's rate 0 under the page (the
# page reads the engine's position); Play pressed at the bar's speed. Whether it ends, and what the bar says.
STAND_STILL_NEAR_THE_END = STALL_HELPERS + """
const [beforeEnd] = arguments;
(async () => {
  video.currentTime = video.duration - beforeEnd;
  const placed = await waitFor(() => video.paused && !video.seeking, 30000);
  const stall = putInStall({ rateOnly: true });
  document.querySelector('.mzv-bar__button:not([data-step])').click();
  const started = await waitFor(() => bar().play === 'Pause', 10000);
  const stopped = await waitFor(() => bar().play === 'Play', 40000);
  await waitFor(() => video.ended, 15000);
  return Object.assign({ placed, started, stopped, stall, ended: video.ended, paused: video.paused, time: video.currentTime,
                         duration: video.duration }, bar());
})().then(done, (error) => done({ failed: String(error) }));
"""


def edit_start(path):
    """Where the clip's first edit starts in its video track (seconds), 0 without an edit list. A
    single-track clip, as both writers here make them."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"elst")
    if at < 0:
        return 0.0
    version = data[at + 4]
    media_time = struct.unpack(">q" if version == 1 else ">i", data[at + 20:at + 28] if version == 1 else data[at + 16:at + 20])[0]
    base = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base",
                           "-of", "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout.strip()
    num, _, den = base.partition("/")
    return media_time * float(num) / float(den)


def clip_frame_times(path):
    """Where the clip's frames start on the player's time line, in seconds, in order: their times in the
    track less the edit's start. The player shows the frame across the edit's start from 0 and each
    later frame from its own time; ffprobe's edited times instead move the first frame after the edit's
    start to 0, which is off by up to a frame where the edit starts inside a frame (as a captured clip's
    does)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "v:0", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    start = edit_start(path)
    return sorted(float(line.strip().strip(",")) - start for line in out.splitlines() if line.strip().strip(","))


def frame_steps(driver):
    """The position and the bar's frame duration after two presses of step forward and one of step back,
    each pressed with Enter on the focused button."""
    out = []
    for which in ("forward", "forward", "back"):
        driver.send_keys(driver.find('.mzv-bar__button[data-step="%s"]' % which), "\ue007")
        out.append(driver.execute_async(SETTLED_TIME, timeout=60))
    return out


# The clip played out to its end, or paused at its start: where it is.
AT_AN_END = """
const [where] = arguments;
const video = document.querySelector('.mzv-pane video');
(async () => {
  const deadline = Date.now() + 30000;
  const until = async (get) => { while (!get() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 30)); };
  if (where === 'end') {
    video.currentTime = video.duration - 0.5;
    video.play().catch(() => {});
    await until(() => video.ended && !video.seeking);
  } else {
    video.pause();
    video.currentTime = 0;
    await until(() => !video.seeking);
  }
  return { time: video.currentTime, duration: video.duration, ended: video.ended };
})().then(done, (error) => done({ failed: String(error) }));
"""


def steps_at_the_ends(driver):
    """Step back at the clip's start and forward at its end: the position before and after each. (The end
    comes last: WebKit does not finish a seek of a paused clip that has played to its end.)"""
    out = {}
    for where, which in (("start", "back"), ("end", "forward")):
        before = driver.execute_async(AT_AN_END, [where], timeout=60)
        driver.send_keys(driver.find('.mzv-bar__button[data-step="%s"]' % which), "\ue007")
        out[where] = (before, driver.execute_async(SETTLED_TIME, timeout=60))
    return out


def frames_stepped(test, frames, positions):
    """Checks each step moved one of the clip's own frames (`frames`: their start times, in order)."""
    for position in positions:
        test.assertNotIn("failed", position, positions)

    def frame_at(seconds):  # the frame that shows at a position: the last one starting at or before it
        return max(i for i, t in enumerate(frames) if t <= seconds + 1e-6)
    start, forward, twice, back = (frame_at(p["time"]) for p in positions)
    print("frame steps: %s" % [round(p["time"], 4) for p in positions], file=sys.stderr)
    test.assertEqual((forward, twice, back), (start + 1, start + 2, start + 1), positions)


def standin_control(record, action, body):
    url = "http://127.0.0.1:%d/__control/%s" % (record["port"], action)
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers={
        "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": record["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


# A conversation about the analysis the clip belongs to, there before the page first lists sessions.
CONVERSATION = {
    "coach_sessions": [{"id": SESSION_ID, "kind": "conversation", "title": "Review", "summary": None,
                        "last_message_preview": None, "created_at": "2026-12-14T10:00:00Z",
                        "updated_at": "2026-12-14T10:00:00Z", "status": "active", "archived": False,
                        "deleted_at": None, "title_pending": False}],
    "messages": {str(SESSION_ID): [
        {"id": 1, "role": "user", "content": "How was my run?", "created_at": "2026-12-14T10:00:00Z", "presentation": None},
        {"id": 2, "role": "assistant", "content": "Your first kill came fast.", "created_at": "2026-12-14T10:01:00Z", "presentation": None},
    ]},
    "coach_session_extras": {str(SESSION_ID): {"analysis_session_ids": [ANALYSIS_ID], "analysis_refs": [{"id": ANALYSIS_ID}]}},
}


def open_conversation(driver):
    """A fresh page of the conversation, so the session list it reads holds it whatever it read before."""
    driver.open_page("/s?sessionId=%d" % SESSION_ID)


CLIP_MS = 6000  # the marker at 2 s, and room after it: a stalled page must not see the clip play out first


def capture_status(driver):
    """The shell's window-capture status (replay buffer counters and clock anchor), asked through the page."""
    answer = driver.execute_async(
        "window.__MZ_IPC__.invoke('desktop_window_capture_status', {})"
        ".then((s) => done(typeof s === 'string' ? s : JSON.stringify(s)), (e) => done(JSON.stringify({failed: String(e)})));",
        timeout=60)
    status = json.loads(answer)
    if "failed" in status:
        raise AssertionError("window capture status: %s" % status["failed"])
    return status


def replay_windows(status, seconds):
    """Export windows, in epoch ms, that the replay buffer already holds: each starts just after a
    keyframe arrived and ends half a second before the newest packet.

    A loaded machine leaves the encoder behind the wall clock, so the windows are read from the buffer,
    not from the clock. A stall can still leave a hole in one (a coverage gap): the next window starts at
    a later keyframe."""
    deadline = time.monotonic() + seconds
    previous = status()
    keyframe_pts = None
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = status()
        if keyframe_pts is None:
            if now["replayKeyframes"] > previous["replayKeyframes"]:
                keyframe_pts = now["lastPacketPts100ns"]  # that keyframe's time is at most this
        elif now["lastPacketPts100ns"] - keyframe_pts >= (CLIP_MS + 500) * 10_000:
            anchor_pts = int(now["clockAnchorQpcNs"]) // 100
            start = math.ceil(now["clockAnchorUtcMs"] + (keyframe_pts - anchor_pts) / 10_000) + 1
            yield start, start + CLIP_MS
            keyframe_pts = None
            now = status()
        previous = now


def frame_rate(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate",
                          "-of", "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout.strip()
    num, _, den = out.partition("/")
    return float(num) / float(den or 1)


VALUE_MOVED = """
const from = arguments[0];
const slider = document.querySelector('.mzv-volume [role="slider"]');
const deadline = Date.now() + 60000;
(function poll() {
  if (slider.getAttribute('aria-valuenow') !== from || Date.now() > deadline) done(true);
  else setTimeout(poll, 50);
})();
"""


def volume_by_pointer(driver):
    """The volume slider as a mouse, the keys and the wheel drive it: over the button first, which opens
    the slider above it, then up onto it: a press a quarter of the way down its track, a drag to below
    it; then Page Up and Arrow Up on the focused slider and a real wheel's notch up and down over it."""
    button = driver.execute(CENTRE_OF, [".mzv-volume > button"])
    driver.perform([{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": button["x"], "y": button["y"]},
                    {"type": "pause", "duration": 400}])
    before = driver.execute(VOLUME_STATE)
    track = driver.execute(TRACK_BOX)
    x, quarter = track["x"], round(track["top"] + track["height"] / 4)
    driver.perform([{"type": "pointerMove", "duration": 200, "origin": "viewport", "x": button["x"], "y": quarter},
                    {"type": "pointerMove", "duration": 100, "origin": "viewport", "x": x, "y": quarter},
                    {"type": "pointerDown", "button": 0}, {"type": "pause", "duration": 100}, {"type": "pointerUp", "button": 0},
                    {"type": "pause", "duration": 300}])
    pressed = driver.execute(VOLUME_STATE)
    below = round(track["top"] + track["height"] + 30)
    # Each chain of actions starts its pointer afresh: it moves onto the slider before pressing.
    driver.perform([{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": quarter},
                    {"type": "pause", "duration": 200}, {"type": "pointerDown", "button": 0},
                    {"type": "pointerMove", "duration": 300, "origin": "viewport", "x": x, "y": below},
                    {"type": "pointerUp", "button": 0}, {"type": "pause", "duration": 300}])
    dragged = driver.execute(VOLUME_STATE)
    # Back over the button, which shows the slider again; the keys go to it focused (WebKit's driver
    # types only into form controls, so they are sent as key actions).
    driver.perform([{"type": "pointerMove", "duration": 100, "origin": "viewport", "x": button["x"], "y": button["y"]},
                    {"type": "pause", "duration": 300}])
    driver.execute("document.querySelector('.mzv-volume [role=\"slider\"]').focus();")
    press = lambda key: [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]  # noqa: E731
    driver._request("POST", "/session/%s/actions" % driver.session, {"actions": [
        {"type": "key", "id": "keyboard", "actions": press("\ue00e") * 5 + press("\ue013") * 3 + [{"type": "pause", "duration": 300}]}]})
    keyed = driver.execute(VOLUME_STATE)
    # A notch up and one down of a real wheel over the slider. The web view fills the program's window,
    # so the page's coordinates are the window's.
    window = driver.stage.main_window(60)
    wheeled = []
    for up in (True, False):
        e2e.wheel_notch(window, x, quarter, up)
        # A loaded page takes the notch when it gets to it: wait for the value to move (at most a minute).
        driver.execute_async(VALUE_MOVED, [(wheeled[-1] if wheeled else keyed)["value"]], timeout=90)
        wheeled.append(driver.execute(VOLUME_STATE))
    return {"before": before, "pressed": pressed, "dragged": dragged, "keyed": keyed, "wheeled": wheeled, "track": track}


class ExportedClipInThePane(e2e.StagedTest):
    stage_name = "video-pane"
    game = None

    @classmethod
    def _release(cls):
        if cls.game:
            cls.game.release()

    @classmethod
    def _run(cls, stage):
        cls.game = e2e.CapturedGame(stage)

        driver = Driver(stage)
        stage.start(extra_env=driver.automation_env())
        companions = stage.companions(90)
        runtime_env = companions["runtime"]["env"]
        address = runtime_env["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR"]
        secret = runtime_env["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"]

        standin_control(companions["sidecar"], "set", CONVERSATION)

        def capturing():
            with ControlClient(address, secret) as client:
                status = client.status()["status"]
            return status if status["phase"] == "capturing" else None
        status = e2e.wait_for(capturing, 60, step=0.5)
        if not status:
            raise AssertionError("capture of the stand-in game never started")

        driver.connect(timeout=90)
        driver.set_script_timeout(120000)
        driver.wait_for_bridge(60)
        cls.export = {"ok": False, "code": "no window with a keyframe and %d ms after it in time" % CLIP_MS}
        for attempt, (start, end) in enumerate(replay_windows(lambda: capture_status(driver), 100)):
            with ControlClient(address, secret, timeout=90) as client:
                cls.export = client.export_replay("pane-%d" % attempt, 3, status["captureSessionId"], start, end)
            print("export of %d..%d ms: %s" % (start, end, cls.export.get("code", "ok")), file=sys.stderr)
            if cls.export.get("code") != "capture_coverage_gap":
                break
        if not cls.export.get("ok"):
            raise AssertionError("the export failed: %r\n%s" % (cls.export, stage.native_log()[-3000:]))
        clip = os.path.join(stage.data_root, "runs", "3", "video-pane-%d.mp4" % attempt)
        # Where the local runtime keeps the video of an analysis, which the managed-video address serves.
        target = os.path.join(stage.data_root, "sessions", str(ANALYSIS_ID), "video.mp4")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(clip, target)
        cls.fps = frame_rate(target)
        cls.frames = clip_frame_times(target)

        open_conversation(driver)
        cls.result = driver.execute_async(OPEN_AND_SEEK, [MARKER_MS, SCENARIO, ANALYSIS_ID, PLAY_ON_S], timeout=150)
        cls.steps = [{"time": cls.result.get("currentTime", -1)}] + frame_steps(driver)
        driver.set_window_size(1180, 820)
        time.sleep(1)
        cls.bar = driver.execute("return (() => {" + BAR_LAYOUT + "})();")

        driver.end()

    def test_the_exported_clip_plays_in_the_pane_and_seeks_to_a_marker(self):
        self.assertTrue(self.export.get("ok"), self.export)
        self.assertNotIn("failed", self.result, self.result)
        self.assertIsNone(self.result["error"], self.result)
        self.assertGreater(self.result["width"], 0)
        self.assertRegex(self.result["src"], r"^http://127\.0\.0\.1:\d+/[^/]+/analysis/%d$" % ANALYSIS_ID)
        self.assertLessEqual(abs(self.result["currentTime"] - MARKER_MS / 1000), 1 / self.fps + 1e-3, self.result)

    def test_the_exported_clip_plays_on_from_its_start(self):
        # Its movie box comes last, so the player reads it, then the clip's data from its start with an
        # open range: an answer cut short at a megabyte ended playback about a second in.
        self.assertNotIn("failed", self.result, self.result)
        played_on = self.result["playedOn"]
        self.assertFalse(played_on["ended"], self.result)
        self.assertLess(played_on["time"], self.result["duration"] - 1, self.result)

    def test_frame_steps_move_one_of_the_captured_clips_own_frames(self):
        # A captured clip's frames come unevenly: only its own frame times tell where the next one is.
        self.assertNotIn("failed", self.result, self.result)
        frames_stepped(self, self.frames, self.steps)

    def test_the_video_bar_keeps_one_row_at_the_narrowest_window(self):
        self.assertLessEqual(self.bar["windowWidth"], 1180, self.bar)
        self.assertLessEqual(max(self.bar["middles"]) - min(self.bar["middles"]), 2, self.bar)
        self.assertLessEqual(max(self.bar["rights"]), self.bar["barRight"] + 1, self.bar)
        self.assertLessEqual(self.bar["overflow"], 0, self.bar)


def program_with_clip(stage, inputs):
    """Makes a clip from ffmpeg `inputs` (with its length and any sound) where the local runtime keeps the
    analysis's video, starts the program and opens the conversation about it; gives the clip and the driver."""
    target = os.path.join(stage.data_root, "sessions", str(ANALYSIS_ID), "video.mp4")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + inputs + ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30",
                                                             "-movflags", "+faststart", target], check=True)
    driver = Driver(stage)
    stage.start(extra_env=driver.automation_env())
    standin_control(stage.companions(90)["sidecar"], "set", CONVERSATION)
    driver.connect(timeout=90)
    driver.set_script_timeout(180000)
    driver.wait_for_bridge(60)
    open_conversation(driver)
    return target, driver


class FrameStepsOnASteadyClip(e2e.StagedTest):
    """Frame steps on a clip of a steady 30 frames a second (a captured clip's rate follows the load)."""
    stage_name = "video-pane-steps"

    @classmethod
    def _run(cls, stage):
        target, driver = program_with_clip(stage, ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "6"])
        cls.frames = clip_frame_times(target)
        cls.result = driver.execute_async(OPEN_AND_SEEK, [MARKER_MS, SCENARIO, ANALYSIS_ID, PLAY_ON_S], timeout=150)
        cls.steps = [driver.execute_async(PLAY_ON_AND_PAUSE, timeout=150)] + frame_steps(driver)
        cls.volume = volume_by_pointer(driver)
        cls.ends = steps_at_the_ends(driver)
        driver.end()

    def test_frame_steps_move_one_of_the_clips_own_frames(self):
        self.assertNotIn("failed", self.result, self.result)
        self.assertTrue(self.steps[0].get("played"), self.steps)
        frames_stepped(self, self.frames, self.steps)
        # The bar's frame duration is the clip's, whether or not the player reports the frames it shows.
        for step in self.steps[1:]:
            self.assertAlmostEqual(step["frameMs"], 1000 / 30, delta=0.01, msg=self.steps)

    def test_a_step_past_the_last_frame_or_before_the_first_leaves_the_clip_where_it_is(self):
        (at_end, after_forward), (at_start, after_back) = self.ends["end"], self.ends["start"]
        self.assertEqual((at_end["time"], at_end["ended"]), (at_end["duration"], True), self.ends)
        self.assertEqual(after_forward["time"], at_end["time"], self.ends)
        self.assertEqual((at_start["time"], after_back["time"]), (0, 0), self.ends)

    def test_the_volume_slider_stands_above_its_button_and_follows_pointer_keys_and_wheel(self):
        v = self.volume
        self.assertEqual(v["before"]["popover"], [44, 148], v)
        self.assertEqual(v["before"]["orientation"], "vertical", v)
        self.assertGreater(v["before"]["track"][1], v["before"]["track"][0] * 10, v)  # drawn along its height
        # A quarter of the way down sets three quarters.
        self.assertAlmostEqual(v["pressed"]["volume"], 0.75, delta=0.03, msg=v)
        self.assertFalse(v["pressed"]["muted"], v)
        self.assertEqual(v["pressed"]["shown"], "%d%%" % round(v["pressed"]["volume"] * 100), v)
        self.assertEqual((v["dragged"]["muted"], v["dragged"]["value"], v["dragged"]["glyph"]), (True, "0", "muted"), v)
        # Five Page Ups and three Arrow Ups from 0.
        self.assertEqual((v["keyed"]["muted"], v["keyed"]["value"], v["keyed"]["glyph"]), (False, "53", "high"), v)
        self.assertAlmostEqual(v["keyed"]["volume"], 0.53, delta=1e-6, msg=v)
        # A notch up moves it up by 5, a notch down back by 5; the page under it does not scroll.
        self.assertEqual([(w["value"], w["shown"], w["muted"]) for w in v["wheeled"]],
                         [("58", "58%", False), ("53", "53%", False)], v)
        self.assertEqual([round(w["volume"], 6) for w in v["wheeled"]], [0.58, 0.53], v)
        self.assertEqual([w["scroll"] for w in v["wheeled"]], [v["keyed"]["scroll"]] * 2, v)


# How far before its end the clip stands under the page, and the bar's speed then.
NEAR_THE_END = ((0.01, 1), (0.045, 1))


class StallRecoveriesInThePane(e2e.StagedTest):
    """WebKit's stall put in the pane's video while it plays: at 0.25x the watch's reload plays on at that
    speed, as the bar says; J pressed while the watch's own seek is pending is where the clip comes back;
    "." pressed during the watch's reload steps on from where the clip stood; a clip standing still 20 ms
    before its end ends, and so does one whose engine stands 10 or 45 ms before it."""
    stage_name = "video-pane-stall"

    @classmethod
    def _run(cls, stage):
        target, driver = program_with_clip(stage, ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi",
                                                   "-i", "sine=frequency=440", "-t", "20", "-c:a", "aac"])
        cls.frames = clip_frame_times(target)
        cls.opened = driver.execute_async(OPEN_AND_SEEK, [MARKER_MS, SCENARIO, ANALYSIS_ID, PLAY_ON_S], timeout=150)

        def reopen():
            """The pane closed and opened again: a new video element, paused at the marker."""
            driver.click(driver.find('.mzv-pane button[aria-label="Close video walkthrough"]'))
            driver.execute_async(PANE_CLOSED, timeout=60)
            driver.execute_async(OPEN_AND_SEEK, [MARKER_MS, SCENARIO, ANALYSIS_ID, PLAY_ON_S], timeout=150)

        # These come before the reload at 0.25x: after a reload at that speed WebKit's media pipeline at times
        # spoils its memory, and its web process ends a while later (in a pipeline's change of state).
        cls.near_end = []
        for i, (before_end, rate) in enumerate(NEAR_THE_END):
            if i:
                reopen()
            for _ in range({1: 0, 0.25: 1, 0.5: 2}[rate]):
                driver.click(driver.find(".mzv-bar__speed"))
            try:
                cls.near_end.append(driver.execute_async(STAND_STILL_NEAR_THE_END, [before_end], timeout=200))
            except WebDriverError as error:
                cls.near_end.append({"failed": str(error)})
        reopen()
        driver.click(driver.find('.mzv-bar__button[aria-label="Play"]'))
        cls.step = driver.execute_async(STEP_DURING_RELOAD, timeout=200)
        # The user's click: the speed to 0.25x while it plays.
        driver.click(driver.find(".mzv-bar__speed"))
        cls.slow = driver.execute_async(RELOAD_AT_SLOW_SPEED, timeout=200)
        for _ in range(2):  # 0.5x, 1x
            driver.click(driver.find(".mzv-bar__speed"))
        cls.user_seek = driver.execute_async(USER_SEEK_DURING_OWN_SEEK, timeout=200)
        cls.end = driver.execute_async(STAND_STILL_AT_END, timeout=200)
        print("video-pane-stall figures: '.' during the reload read %s s, the clip stood at %s s and came back at %s s;"
              " engine standing before the end: %s"
              % (cls.step.get("keyAt"), cls.step.get("stall", {}).get("at"), cls.step.get("back"),
                 [(e.get("stall", {}).get("at"), e.get("stall", {}).get("writes"), e.get("stall", {}).get("freedAfterMs"),
                   e.get("play"), e.get("ended")) for e in cls.near_end]), file=sys.stderr)
        slow, seek, end = cls.slow, cls.user_seek, cls.end
        print("video-pane-stall figures: at 0.25x, reloaded %s ms into the stall: %s, measured %sx; J during the"
              " watch's seek: %s seeking event(s) for the two seeks, the clip came back at %s s (the seeks: %s); a"
              " stand-still at %s s of %s s: seeks %s, reloaded %s ms into it, then %s, ended %s"
              % (slow.get("stall", {}).get("freedAfterMs"), slow.get("after"), slow.get("measured"),
                 seek.get("seekingsForTwoSeeks"), seek.get("resumedAt"), seek.get("stall", {}).get("writes"),
                 end.get("stall", {}).get("at"), end.get("duration"), end.get("stall", {}).get("writes"),
                 end.get("stall", {}).get("freedAfterMs"), end.get("play"), end.get("ended")), file=sys.stderr)
        driver.end()

    def test_a_reload_at_a_quarter_speed_plays_on_at_that_speed_as_the_bar_says(self):
        slow = self.slow
        self.assertNotIn("failed", slow, slow)
        self.assertEqual(slow["before"], {"rate": 0.25, "paused": False, "play": "Pause", "speed": "0.25\u00d7"}, slow)
        self.assertTrue(slow["reloaded"] and slow["playedOn"], slow)
        self.assertEqual({k: slow["after"][k] for k in ("rate", "paused", "play", "speed")},
                         {"rate": 0.25, "paused": False, "play": "Pause", "speed": "0.25\u00d7"}, slow)
        # Played at 1x it would cover about a second of the clip each second.
        self.assertGreater(slow["measured"], 0.05, slow)
        self.assertLess(slow["measured"], 0.6, slow)

    def test_j_pressed_while_the_watchs_seek_is_pending_is_where_the_clip_comes_back(self):
        seek = self.user_seek
        self.assertNotIn("failed", seek, seek)
        self.assertTrue(seek["reloaded"], seek)
        watch, user = seek["stall"]["writes"][:2]
        self.assertAlmostEqual(user, watch - 2, delta=0.01, msg=seek)
        # Every later seek and the reload's resume go to where J sent it, never back to the watch's place.
        for later in seek["stall"]["writes"][2:]:
            self.assertAlmostEqual(later, user, delta=0.01, msg=seek)
        self.assertAlmostEqual(seek["resumedAt"], user, delta=0.01, msg=seek)
        self.assertFalse(seek["paused"], seek)
        self.assertGreater(seek["time"], user, seek)
        self.assertLess(seek["time"], watch, seek)

    def test_a_clip_standing_still_just_before_its_end_ends(self):
        end = self.end
        self.assertNotIn("failed", end, end)
        self.assertTrue(end["stopped"], end)
        self.assertEqual((end["play"], end["ended"], end["paused"]), ("Play", True, True), end)
        self.assertAlmostEqual(end["time"], end["duration"], delta=0.001, msg=end)
        # Taken to its end, not back to where it stood: an engine that sits there without saying it has
        # ended would sit there again.
        self.assertEqual(end["stall"]["writes"][:1], [end["duration"]], end)

    def test_a_clip_whose_engine_stands_just_before_its_end_ends_there(self):
        # WebKit reads the position as 0 during the watch's seek to the end while the engine's rate is 0:
        # that seek is still the watch's own, not the user's, so the clip is not started again from 0.
        for (before_end, rate), end in zip(NEAR_THE_END, self.near_end):
            with self.subTest(before_end=before_end, rate=rate):
                self.assertNotIn("failed", end, end)
                self.assertTrue(end["placed"] and end["started"] and end["stopped"], end)
                self.assertEqual((end["play"], end["speed"], end["ended"], end["paused"]),
                                 ("Play", "%g\u00d7" % rate, True, True), end)
                self.assertAlmostEqual(end["time"], end["duration"], delta=0.001, msg=end)
                self.assertEqual((end["stall"]["writes"], end["stall"]["loads"]), ([round(end["duration"], 4)], 1), end)

    def test_a_frame_step_pressed_during_the_watchs_reload_goes_on_from_where_the_clip_stood(self):
        step = self.step
        self.assertNotIn("failed", step, step)
        self.assertTrue(step["reloaded"], step)

        def frame_at(seconds):
            return max(i for i, t in enumerate(self.frames) if t <= seconds + 1e-6)
        self.assertIsNotNone(step["back"], step)
        self.assertEqual(frame_at(step["back"]), frame_at(step["stall"]["at"]) + 1, step)
        # It plays on from there; the watch never had to step in again.
        self.assertTrue(step["playedOn"], step)
        self.assertFalse(step["paused"], step)
        self.assertEqual((step["stall"]["writes"], step["stall"]["loads"]), ([round(step["stall"]["at"], 4)], 1), step)


if __name__ == "__main__":
    unittest.main(verbosity=2)
