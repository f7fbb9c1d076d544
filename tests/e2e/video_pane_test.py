#!/usr/bin/env python3
"""The real window driven through WebKitWebDriver: a clip that the program exported from the stand-in game
over the capture-control protocol, placed where the local runtime keeps an analysis's video, plays in the
coach's analysis video pane and seeks to a timeline marker.

usage: video_pane_test.py <mirelo-zandit-desktop>
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

import mz_e2e as e2e
from webdriver import Driver

sys.path.insert(0, e2e.STANDINS)
from control_client import ControlClient  # noqa: E402

e2e.program_path()  # takes the program off the command line before unittest reads it
ANALYSIS_ID = 41  # the stand-in runtime's analysis with a kill marker at 2000 ms (routes_analysis.py)
MARKER_MS = 2000
SESSION_ID = 7
GAME = os.path.join(os.environ.get("MZ_BINARY_DIR", ""), "standins", "FPSAimTrainer-Win64-Shipping.exe")

OPEN_AND_SEEK = """
const markerMs = arguments[0];
const deadline = Date.now() + 90000;
const until = async (what, get) => {
  for (;;) {
    const value = get();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
};
(async () => {
  const chip = await until('the discussed analysis', () => document.querySelector('.mzd-bar button.mzd-chip'));
  chip.click();
  const video = await until('the pane video', () => document.querySelector('.mzv-pane video'));
  await until('the video length', () => Number.isFinite(video.duration) && video.duration > 0);
  const hit = await until('the marker', () => document.querySelector('.mzv-marker__hit[data-time-ms="' + markerMs + '"]'));
  video.muted = true;
  await video.play().catch(() => {});
  await until('playback', () => video.currentTime > 0.2 || video.error);
  hit.click();
  await until('the seek', () => !video.seeking && video.paused);
  await new Promise((r) => setTimeout(r, 300));
  return { currentTime: video.currentTime, duration: video.duration, error: video.error ? video.error.code : null,
           width: video.videoWidth, src: video.currentSrc };
})().then(done, (error) => done({ failed: String(error) }));
"""


def standin_control(record, action, body):
    url = "http://127.0.0.1:%d/__control/%s" % (record["port"], action)
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers={
        "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": record["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


def frame_rate(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate",
                          "-of", "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout.strip()
    num, _, den = out.partition("/")
    return float(num) / float(den or 1)


class ExportedClipInThePane(e2e.StagedTest):
    stage_name = "video-pane"
    game = None

    @classmethod
    def _release(cls):
        if cls.game and cls.game.poll() is None:
            cls.game.terminate()
            cls.game.wait(timeout=30)

    @classmethod
    def _run(cls, stage):
        os.makedirs(stage.data_root, exist_ok=True)
        with open(os.path.join(stage.data_root, "capture-enabled.json"), "w") as f:
            f.write('{"enabled":true}')
        cls.game = subprocess.Popen([GAME, "--width", "1280", "--height", "720"], env=stage.env(), stdout=subprocess.PIPE, text=True)
        cls.game.stdout.readline()

        driver = Driver(stage)
        stage.start(extra_env=driver.automation_env())
        companions = stage.companions(90)
        runtime_env = companions["runtime"]["env"]
        address = runtime_env["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR"]
        secret = runtime_env["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"]

        def capturing():
            with ControlClient(address, secret) as client:
                status = client.status()["status"]
            return status if status["phase"] == "capturing" else None
        status = e2e.wait_for(capturing, 60, step=0.5)
        if not status:
            raise AssertionError("capture of the stand-in game never started")
        time.sleep(6)  # some seconds of play in the replay buffer
        # A loaded machine can stall capture for a moment (a coverage gap): a later window is asked for then.
        for attempt in range(6):
            now = int(time.time() * 1000)
            with ControlClient(address, secret, timeout=90) as client:
                cls.export = client.export_replay("pane-%d" % attempt, 3, status["captureSessionId"], now - 4500, now - 500)
            if cls.export.get("code") != "capture_coverage_gap":
                break
            time.sleep(2)
        if not cls.export.get("ok"):
            raise AssertionError("the export failed: %r" % cls.export)
        clip = os.path.join(stage.data_root, "runs", "3", "video-pane-%d.mp4" % attempt)
        # Where the local runtime keeps the video of an analysis, which the managed-video address serves.
        target = os.path.join(stage.data_root, "sessions", str(ANALYSIS_ID), "video.mp4")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(clip, target)
        cls.fps = frame_rate(target)

        # A conversation about that analysis.
        standin_control(companions["sidecar"], "set", {
            "coach_sessions": [{"id": SESSION_ID, "kind": "conversation", "title": "Review", "summary": None,
                                "last_message_preview": None, "created_at": "2026-12-14T10:00:00Z",
                                "updated_at": "2026-12-14T10:00:00Z", "status": "active", "archived": False,
                                "deleted_at": None, "title_pending": False}],
            "messages": {str(SESSION_ID): [
                {"id": 1, "role": "user", "content": "How was my run?", "created_at": "2026-12-14T10:00:00Z", "presentation": None},
                {"id": 2, "role": "assistant", "content": "Your first kill came fast.", "created_at": "2026-12-14T10:01:00Z", "presentation": None},
            ]},
            "coach_session_extras": {str(SESSION_ID): {"analysis_session_ids": [ANALYSIS_ID], "analysis_refs": [{"id": ANALYSIS_ID}]}},
        })

        driver.connect(timeout=90)
        driver.set_script_timeout(120000)
        driver.wait_for_bridge(60)
        driver.execute("window.history.pushState(null, '', '/s?sessionId=%d'); window.dispatchEvent(new PopStateEvent('popstate'));" % SESSION_ID)
        cls.result = driver.execute_async(OPEN_AND_SEEK, [MARKER_MS], timeout=150)
        driver.end()

    def test_the_exported_clip_plays_in_the_pane_and_seeks_to_a_marker(self):
        self.assertTrue(self.export.get("ok"), self.export)
        self.assertNotIn("failed", self.result, self.result)
        self.assertIsNone(self.result["error"], self.result)
        self.assertGreater(self.result["width"], 0)
        self.assertRegex(self.result["src"], r"^http://127\.0\.0\.1:\d+/[^/]+/analysis/%d$" % ANALYSIS_ID)
        self.assertLessEqual(abs(self.result["currentTime"] - MARKER_MS / 1000), 1 / self.fps + 1e-3, self.result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
