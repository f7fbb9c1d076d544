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


# WebDriver's key codes.
ENTER, TAB, SHIFT = "\ue007", "\ue004", "\ue008"
# Two clicks on the same spot: within the toolkit's double-click time (400 ms), and past it.
CLICK_GAPS_MS = (250, 500)


def record_clicks_script(buttons):
    """A page script that records every click on a button matching `buttons` (a CSS selector) in
    window.__clicks: the button's name then, and which click of the gesture it was."""
    return """
window.__clicks = [];
document.addEventListener('click', (e) => {
  const button = e.target.closest && e.target.closest(%s);
  if (button) window.__clicks.push({ name: button.getAttribute('aria-label'), detail: e.detail });
}, true);
""" % json.dumps(buttons)


def read_item_script(items, title, buttons, status):
    """A page script that reads a list item (matching `items`, found by the text of its `title` element,
    arguments[0]) as the user sees it: its `buttons` (name and centre in the window), the focused control's
    name, what the `status` expression reads, the clicks recorded, and whether the item is shown."""
    return """
const [name] = arguments;
const item = Array.from(document.querySelectorAll(%s)).find((i) => i.querySelector(%s).textContent === name);
const active = document.activeElement;
const seen = { focused: !active || active === document.body ? '(the page)' : (active.getAttribute('aria-label') || active.textContent.trim()),
               status: %s, clicks: window.__clicks || [], shown: !!item, buttons: [] };
if (item) seen.buttons = Array.from(item.querySelectorAll(%s), (b) => {
  const box = b.getBoundingClientRect();
  return { name: b.getAttribute('aria-label'), x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
});
return seen;
""" % (json.dumps(items), json.dumps(title), status, json.dumps(buttons))
