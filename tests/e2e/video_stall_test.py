#!/usr/bin/env python3
"""Readers that stop reading at the managed-video address, in the real program: a clip paused in the
window for longer than the server waits on a reader plays on to its end when resumed, and with 200
readers that asked for a whole long video and read nothing, a fresh range request is still answered.
Prints the fresh request's wait, the program's memory and descriptors beside those readers, and how
often the page's watch loaded the clip again where the engine's pipeline had stopped (see page_video).

usage: video_stall_test.py <mirelo-zandit-desktop>
"""

import os
import socket
import subprocess
import time
import unittest

import mz_e2e as e2e
from page_video import PAGE_VIDEO
from webdriver import Driver

PROGRAM = e2e.program_path()
CLIP_ID = 11
LONG_ID = 12
# The server closes an answer whose reader has taken nothing for 10 s; the pause outlasts that.
PAUSE_SECONDS = 16
STALLED_READERS = 200

START_SCRIPT = PAGE_VIDEO + """
const path = arguments[0];
(async () => {
  const base = await window.__MZ_IPC__.invoke('plugin:media|base_url');
  const page = window.__mzPage = pageVideo(base + path);
  const video = page.video;
  const how = await new Promise((resolve) => {
    video.addEventListener('error', () => resolve('error'));
    video.addEventListener('timeupdate', () => { if (video.currentTime >= 1) resolve('playing'); });
    setTimeout(() => resolve('timeout'), 80000);
    page.play().catch((error) => resolve('play refused: ' + error));
  });
  page.pause();
  return Object.assign({ how, base }, page.state());
})().then(done, (error) => done({ how: 'failed: ' + error }));
"""

RESUME_SCRIPT = """
const page = window.__mzPage;
const video = page.video;
(async () => {
  const pausedAt = video.currentTime;
  const how = await new Promise((resolve) => {
    video.addEventListener('ended', () => resolve('ended'));
    video.addEventListener('error', () => resolve('error'));
    setTimeout(() => resolve('timeout'), 100000);
    page.play().catch((error) => resolve('play refused: ' + error));
  });
  const state = page.state();
  page.stop();
  return Object.assign({ how, pausedAt }, state);
})().then(done, (error) => done({ how: 'failed: ' + error }));
"""


def make_clip(path):
    """12 s of noise at about 35 Mbit/s: far more than a paused player reads ahead."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "12",
                    "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "40M",
                    "-maxrate", "40M", "-bufsize", "10M", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path],
                   check=True)


def make_long_video(path, size):
    """A file of `size` bytes: the server sends it as it is, whatever it holds."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def request(base, path, range_value):
    host, _, rest = base[len("http://"):].partition("/")
    address, _, port = host.partition(":")
    conn = socket.create_connection((address, int(port)), timeout=30)
    conn.sendall(("GET /%s%s HTTP/1.1\r\nHost: %s\r\nRange: %s\r\n\r\n" % (rest, path, host, range_value)).encode())
    return conn


def read_all(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class StalledVideoReaders(e2e.StagedTest):
    stage_name = "video-stall"

    @classmethod
    def _run(cls, stage):
        make_clip(os.path.join(stage.data_root, "sessions", str(CLIP_ID), "video.mp4"))
        make_long_video(os.path.join(stage.data_root, "sessions", str(LONG_ID), "video.mp4"), 150 << 20)
        driver = Driver(stage)
        shell = stage.start(extra_env=driver.automation_env())
        cls.stalled = []
        try:
            driver.connect(timeout=90)
            driver.set_script_timeout(120000)
            driver.wait_for_bridge(60)
            cls.started = driver.execute_async(START_SCRIPT, ["/analysis/%d" % CLIP_ID], timeout=120)
            # Paused past the server's bound on a reader that takes nothing.
            time.sleep(PAUSE_SECONDS)
            # Whether the web view left an answer unread while paused (this one reads a clip through).
            cls.closed_while_paused = "[media] closed an answer" in stage.stderr_text()
            cls.resumed = driver.execute_async(RESUME_SCRIPT, timeout=150)

            base = cls.started.get("base", "")
            pid = shell.pid
            cls.idle = (e2e.rss_kib(pid), open_fds(pid))
            for _ in range(STALLED_READERS):
                cls.stalled.append(request(base, "/analysis/%d" % LONG_ID, "bytes=0-"))
            time.sleep(1)
            cls.loaded = (e2e.rss_kib(pid), open_fds(pid))
            asked = time.monotonic()
            fresh = request(base, "/analysis/%d" % CLIP_ID, "bytes=0-99")
            cls.fresh = read_all(fresh)
            cls.fresh_seconds = time.monotonic() - asked
            fresh.close()
            print("video-stall figures: fresh range answer %.3f s beside %d stalled readers; program RSS %d KiB ->"
                  " %d KiB, descriptors %d -> %d; an answer closed while paused: %s; the page's reloads of a"
                  " stalled clip: %d before the pause, %d after it"
                  % (cls.fresh_seconds, STALLED_READERS, cls.idle[0], cls.loaded[0], cls.idle[1], cls.loaded[1],
                     cls.closed_while_paused, cls.started.get("reloads", -1),
                     cls.resumed.get("reloads", -1) - cls.started.get("reloads", 0)))
        finally:
            for conn in cls.stalled:
                conn.close()
            driver.close_program(shell)

    def test_a_clip_paused_longer_than_the_server_waits_plays_on_to_its_end(self):
        self.assertEqual(self.started["how"], "playing", self.started)
        self.assertEqual(self.resumed["how"], "ended", self.resumed)
        self.assertEqual(self.resumed["errors"], [], self.resumed)
        self.assertAlmostEqual(self.resumed["currentTime"], self.resumed["duration"], delta=0.1)

    def test_a_fresh_range_request_is_answered_beside_200_stalled_readers(self):
        # Answered while all 200 readers still hold their connections open (closed only after).
        head, _, body = self.fresh.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 206"), head)
        self.assertEqual(len(body), 100)


if __name__ == "__main__":
    unittest.main()
