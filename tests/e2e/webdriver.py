"""A small WebDriver client for WebKitWebDriver, attached to a program started by the harness.

The program is started with MZ_TEST_AUTOMATION=1 and WEBKIT_INSPECTOR_SERVER, and the driver is
pointed at that inspector address (--target), so the harness, not the driver, owns the program's process.
"""

import json
import time
import subprocess
import urllib.error
import urllib.request

import mz_e2e as e2e

DRIVER = "/usr/bin/WebKitWebDriver"


SETTLED = """
localStorage.setItem('mirelo-zandit.ui.locale', 'en-US');
localStorage.setItem('releaseNotice.lastSeenVersion', '1.4.21');
"""


class WebDriverError(Exception):
    pass


class Driver:
    def __init__(self, stage):
        self.stage = stage
        self.inspector = "127.0.0.1:%d" % e2e.free_port()
        self.port = e2e.free_port()
        self.session = None

    def automation_env(self):
        return {"MZ_TEST_AUTOMATION": "1", "WEBKIT_INSPECTOR_SERVER": self.inspector}

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise WebDriverError("%s %s: %s" % (method, path, error.read().decode(errors="replace")))

    def connect(self, timeout=60):
        """Starts the driver and opens a session on the running program."""
        driver = subprocess.Popen([DRIVER, "--port=%d" % self.port, "--target=" + self.inspector], env=self.stage.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stage.helpers.append(driver)

        def ready():
            try:
                return self._request("GET", "/status", timeout=2)
            except (OSError, WebDriverError):
                return None
        if not e2e.wait_for(ready, timeout, step=0.1):
            raise WebDriverError("the driver did not come up")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": self.stage.program, "args": []}}}}
        deadline = time.monotonic() + timeout
        last = None
        # The program's inspector server listens only once its web context exists.
        while time.monotonic() < deadline:
            try:
                self.session = self._request("POST", "/session", caps, timeout=max(1.0, deadline - time.monotonic()))["sessionId"]
                return self.session
            except (OSError, WebDriverError) as error:
                last = error
                time.sleep(0.5)
        raise WebDriverError("no session: %s" % last)

    def execute_async(self, script, args=(), timeout=60):
        """Runs `script` in the page; it ends by calling `done(value)`."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self._request("POST", "/session/%s/execute/async" % self.session, {"script": wrapped, "args": list(args)},
                             timeout=timeout)

    def execute(self, script, args=()):
        return self._request("POST", "/session/%s/execute/sync" % self.session, {"script": script, "args": list(args)})

    def find(self, css):
        """The first element matching a CSS selector (a WebDriver element reference)."""
        return self._request("POST", "/session/%s/element" % self.session, {"using": "css selector", "value": css})

    def click(self, element):
        """A pointer click at the element's centre; WebDriver refuses it when another element covers that point."""
        eid = next(iter(element.values()))
        self._request("POST", "/session/%s/element/%s/click" % (self.session, eid), {})

    def perform(self, pointer_actions):
        """Runs a sequence of mouse actions (WebDriver pointer action items), then releases the buttons."""
        self._request("POST", "/session/%s/actions" % self.session, {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer_actions}]})
        self._request("DELETE", "/session/%s/actions" % self.session)

    def press(self, *keys):
        """Keys pressed together (a modifier first) and released, as the keyboard sends them to the focused element."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._request("POST", "/session/%s/actions" % self.session, {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def set_window_size(self, width, height):
        self._request("POST", "/session/%s/window/rect" % self.session, {"width": width, "height": height})

    def send_keys(self, element, text):
        """Types `text` into an element as key presses ("\ue007" is Enter)."""
        eid = next(iter(element.values()))
        self._request("POST", "/session/%s/element/%s/value" % (self.session, eid), {"text": text})

    def wait_for_bridge(self, timeout):
        """Waits until the app page has loaded with its bridge installed."""
        def ready():
            try:
                return self.execute("return !!window.__MZ_IPC__ && document.readyState === 'complete';")
            except WebDriverError:
                return None
        return e2e.wait_for(ready, timeout, step=0.2)

    def reload(self, script="", timeout=60):
        """Runs `script`, reloads the page and waits for the new page's bridge (not the old page's)."""
        self._replace_page(script + "\nlocation.reload();", timeout)

    def open_page(self, path, before="", timeout=60):
        """Runs `before` in the current page, opens `path` of the app in the window and waits for the new
        page's bridge (not the old page's)."""
        self._replace_page(before + "\nlocation.assign(%s);" % json.dumps(path), timeout)

    def open_settled_page(self, path, before="", timeout=60):
        """`open_page` as a returning user's window opens: in English, the release notice already seen."""
        self.open_page(path, SETTLED + before, timeout)

    def _replace_page(self, script, timeout):
        # A script run while the old page unloads fails ("no such frame"): that is not yet the new page.
        self.execute("window.__mzOldPage = true;" + script)

        def fresh():
            try:
                return self.execute("return !window.__mzOldPage && !!window.__MZ_IPC__ && document.readyState === 'complete';")
            except WebDriverError:
                return None
        if not e2e.wait_for(fresh, timeout, step=0.2):
            raise WebDriverError("the new page did not load")

    def set_script_timeout(self, ms):
        self._request("POST", "/session/%s/timeouts" % self.session, {"script": ms})

    def close_program(self, shell, timeout=120):
        """Closes the main window from the page as a user's close would, ends the session and returns the
        program's exit status (None when it did not exit in time)."""
        try:
            self.execute_async("window.__MZ_IPC__.invoke('plugin:window|close').then(() => done(true), (e) => done(String(e)));")
        except WebDriverError:
            pass  # the page may be gone before its answer is read; the exit status tells
        try:
            status = shell.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = None
        self.end()
        return status

    def end(self):
        if self.session:
            try:
                self._request("DELETE", "/session/%s" % self.session, timeout=10)
            except (OSError, WebDriverError):
                pass
            self.session = None
