"""What the coach's real-window tests share: the stand-in sidecar's control route and page scripts that
wait for what the user sees."""

import json
import urllib.request

from webdriver import Driver

# Waits until the shown conversation has loaded (a session's messages, or a new chat's empty draft).
WAIT_FOR_COMPOSER = """
const wanted = arguments[0];
const deadline = Date.now() + 90000;
(function poll() {
  const section = document.querySelector('.task6-conversation[data-loaded]');
  const ready = section && (!wanted || section.dataset.loaded === wanted) && section.querySelector('textarea.task6-composer__input');
  if (ready) return done(true);
  if (Date.now() > deadline) return done(false);
  setTimeout(poll, 100);
})();
"""

# Waits for a finished reply holding `wanted`, and for the composer's button to be "Send" again.
WAIT_FOR_REPLY = """
const wanted = arguments[0];
const deadline = Date.now() + 90000;
const seen = { streaming: false };
(function poll() {
  if (document.querySelector('article[data-streaming="true"]')) seen.streaming = true;
  const replies = Array.from(document.querySelectorAll('article[data-role="assistant"]:not([data-streaming])'));
  const reply = replies.find((a) => a.textContent.includes(wanted));
  const action = document.querySelector('.task6-send');
  if (reply && action && action.dataset.kind === 'send' && !document.querySelector('article[data-streaming="true"]')) {
    return done({
      text: reply.textContent,
      bold: Array.from(reply.querySelectorAll('.task7-rich-bold')).map((b) => b.textContent),
      chips: Array.from(reply.querySelectorAll('.task6-time-link')).map((b) => b.textContent),
      sawStreaming: seen.streaming,
      url: location.pathname + location.search,
      violations: window.__mzViolations,
    });
  }
  if (Date.now() > deadline) {
    return done({ timeout: true, action: action && action.dataset.kind, body: document.body.innerText.slice(0, 2000) });
  }
  setTimeout(poll, 100);
})();
"""

# Resolves once `arguments[0]` (a CSS selector) matches, with the matched element's text.
WAIT_FOR = """
const [selector, ms] = arguments;
const deadline = Date.now() + (ms || 90000);
(function poll() {
  const found = document.querySelector(selector);
  if (found) return done({ text: found.textContent });
  if (Date.now() > deadline) return done({ timeout: selector, body: document.body.innerText.slice(0, 1500) });
  setTimeout(poll, 100);
})();
"""


def start_driven(stage):
    """Starts the program under WebDriver and answers the driver once the page's bridge answers."""
    driver = Driver(stage)
    stage.start(extra_env=driver.automation_env())
    driver.connect(timeout=90)
    driver.set_script_timeout(120000)
    driver.wait_for_bridge(60)
    return driver


def control(sidecar, action, body):
    """Calls the stand-in sidecar's control route `action` (set, requests, script, ...)."""
    request = urllib.request.Request(
        "http://127.0.0.1:%d/__control/%s" % (sidecar["port"], action), data=json.dumps(body).encode(), method="POST",
        headers={"Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": sidecar["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())
