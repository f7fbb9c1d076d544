#!/usr/bin/env python3
"""The real window driven through WebKitWebDriver: the page's bridge reaches the shell and gets the
companion programs' addresses, a <video> plays a recorded session from the managed-video address, the
page's policy blocks an inline script whose hash it does not list, and a close from the page stops the
program. Without MZ_TEST_AUTOMATION=1 no driver gets in.

usage: webdriver_test.py <mirelo-zandit-desktop>
"""

import os
import subprocess
import unittest
import urllib.error
import urllib.request

import mz_e2e as e2e
from page_video import PAGE_VIDEO
from webdriver import Driver, WebDriverError

PROGRAM = e2e.program_path()
SESSION_ID = 7

CONNECTION_SCRIPT = """
const ipc = window.__MZ_IPC__;
const deadline = Date.now() + 60000;
(async () => {
  // The companions start on their own threads: the shell answers "runtime.starting" until they are ready.
  for (;;) {
    try {
      const connection = await ipc.invoke('desktop_runtime_connection');
      const health = {};
      for (const [name, url] of [['runtime', connection.baseUrl], ['sidecar', connection.sidecarUrl]]) {
        const response = await fetch(url + '/health');
        health[name] = (await response.json()).role;
      }
      return { connection, health };
    } catch (error) {
      if (Date.now() > deadline) return { error: String(error) };
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
})().then(done, (error) => done({ error: String(error) }));
"""

VIDEO_SCRIPT = PAGE_VIDEO + """
const path = arguments[0];
(async () => {
  const base = await window.__MZ_IPC__.invoke('plugin:media|base_url');
  const page = pageVideo(base + path);
  const video = page.video;
  const outcome = await new Promise((resolve) => {
    const finish = (how) => resolve(Object.assign({ how }, page.state()));
    video.addEventListener('error', () => finish('error'));
    video.addEventListener('timeupdate', () => { if (video.currentTime >= 0.5) finish('played'); });
    // Only a bound for a player that never gets there; a loaded machine is given minutes.
    setTimeout(() => finish('timeout'), 150000);
    page.play().catch((error) => finish('play refused: ' + error));
  });
  page.stop();
  return Object.assign({ base }, outcome);
})().then(done, (error) => done({ how: 'failed: ' + error }));
"""

INLINE_SCRIPT = """
const violations = [];
document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective));
const script = document.createElement('script');
script.textContent = 'window.__mzInlineRan = true;';
document.head.appendChild(script);
setTimeout(() => done({ ran: window.__mzInlineRan === true, violations }), 500);
"""

# Posted past __MZ_IPC__ (whose JSON.stringify could not even build them): a message nested 100,000
# deep, and one whose text holds a lone surrogate, which has no UTF-8 form. Then an ordinary call.
HOSTILE_SCRIPT = r"""
const handler = window.webkit.messageHandlers.mz;
const messages = [
  '{"cmd":"desktop_capture_coordinator_status","args":' + '['.repeat(1e5) + ']'.repeat(1e5) + '}',
  '{"cmd":"desktop_capture_coordinator_status","args":"' + String.fromCharCode(0xd800) + '"}',
];
(async () => {
  const answers = [];
  for (const message of messages) {
    try { answers.push(JSON.parse(await handler.postMessage(message))); } catch (error) { answers.push({ thrown: String(error) }); }
  }
  answers.push(await window.__MZ_IPC__.invoke('plugin:app|version'));
  return answers;
})().then(done, (error) => done({ error: String(error) }));
"""


def make_clip(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "3",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path], check=True)


def http_get(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=30) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class DrivenWindow(e2e.StagedTest):
    stage_name = "webdriver"

    @classmethod
    def _run(cls, stage):
        make_clip(os.path.join(stage.data_root, "sessions", str(SESSION_ID), "video.mp4"))
        driver = Driver(stage)
        shell = stage.start(extra_env=driver.automation_env())
        driver.connect(timeout=90)
        driver.set_script_timeout(170000)
        driver.wait_for_bridge(60)

        cls.connection = driver.execute_async(CONNECTION_SCRIPT, timeout=120)
        cls.companions = stage.companions(10)
        cls.video = driver.execute_async(VIDEO_SCRIPT, ["/analysis/%d" % SESSION_ID], timeout=180)
        cls.inline = driver.execute_async(INLINE_SCRIPT)
        cls.hostile = driver.execute_async(HOSTILE_SCRIPT, timeout=120)
        base = cls.video.get("base", "")
        cls.ranged = http_get(base + "/analysis/%d" % SESSION_ID, {"Range": "bytes=0-99"}) if base else None
        cls.wrong_token = http_get(base.rsplit("/", 1)[0] + "/" + "0" * 64 + "/analysis/%d" % SESSION_ID) if base else None

        # The window's own close path, as the page's close button takes it.
        driver.execute_async("window.__MZ_IPC__.invoke('plugin:window|close').then(() => done(true), (e) => done(String(e)));")
        try:
            cls.exit_status = shell.wait(timeout=120)
        except subprocess.TimeoutExpired:
            cls.exit_status = None
        driver.end()
        e2e.wait_for(lambda: not stage.leftovers(), 15)
        cls.leftovers = [(pid, e2e.cmdline(pid)) for pid in stage.leftovers()]

    def test_the_bridge_gets_the_companions_addresses_and_the_page_reaches_them(self):
        self.assertNotIn("error", self.connection)
        self.assertIsNotNone(self.companions)
        runtime, sidecar = self.companions["runtime"], self.companions["sidecar"]
        self.assertEqual(self.connection["connection"], {
            "baseUrl": "http://127.0.0.1:%d" % runtime["port"],
            "token": runtime["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"],
            "sidecarUrl": "http://127.0.0.1:%d" % sidecar["port"],
        })
        self.assertEqual(self.connection["health"], {"runtime": "runtime", "sidecar": "sidecar"})

    def test_a_video_plays_from_the_managed_video_address(self):
        self.assertEqual(self.video["how"], "played", self.video)
        self.assertEqual((self.video["width"], self.video["height"]), (320, 240))
        self.assertRegex(self.video["base"], r"^http://127\.0\.0\.1:\d+/[^/]+$")

    def test_the_video_address_serves_ranges_only_under_its_token(self):
        status, body = self.ranged
        self.assertEqual((status, len(body)), (206, 100))
        self.assertNotIn(self.wrong_token[0], (200, 206))
        token = self.video["base"].rsplit("/", 1)[1]
        self.assertNotIn(token, self.stage.all_log_text())

    def test_an_inline_script_without_a_listed_hash_is_blocked(self):
        self.assertFalse(self.inline["ran"])
        self.assertTrue(set(self.inline["violations"]) & {"script-src", "script-src-elem"}, self.inline)

    def test_a_deep_or_unencodable_message_gets_an_error_and_the_program_lives(self):
        deep, surrogate, version = self.hostile
        self.assertEqual(deep, {"ok": False, "error": "malformed command message: JSON nested deeper than 128 levels"})
        self.assertEqual(surrogate["ok"], False, surrogate)
        self.assertRegex(version, r"^\d+\.\d+\.\d+")

    def test_a_close_from_the_page_ends_the_program_and_its_processes(self):
        self.assertEqual(self.exit_status, 0)
        self.assertEqual(self.leftovers, [])


class AutomationSwitch(unittest.TestCase):
    def test_without_the_test_variable_no_driver_gets_a_session(self):
        with e2e.Stage(PROGRAM, "no-automation") as stage:
            driver = Driver(stage)
            env = driver.automation_env()
            del env["MZ_TEST_AUTOMATION"]
            shell = stage.start(extra_env=env)
            port = int(driver.inspector.rsplit(":", 1)[1])
            # WebKit's inspector server is up (the variable asks for it), so only our switch can refuse.
            self.assertTrue(e2e.wait_for(lambda: e2e.listens_on(shell.pid, port), 60), "no inspector server")
            with self.assertRaises(WebDriverError):
                driver.connect(timeout=10)
            self.assertEqual(stage.terminate(timeout=120), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
