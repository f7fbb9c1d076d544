#!/usr/bin/env python3
"""The settings in the real window, driven through WebKitWebDriver, a real mouse and keys: a double
click on Save (two presses of the X server's pointer, as a mouse sends them) saves the profile defaults
and keeps them, although the button has turned into "Delete defaults" under the pointer by the second
click; so do clicks a second and two seconds after Save, and Enter pressed again after a save by Enter,
which keeps the focus on the button; once the pointer has left the button, a click deletes them. Enter on
a section of the navigation takes the focus to the section's heading, Tab goes on to its first control,
and Enter pressed again acts on nothing in it (capture stays on); a service's Hebrew refusal quoted by
the add-service wizard keeps its own direction as WebKit lays it out; Save and Read scores keep the focus
through a slow failed save.

usage: settings_general_test.py <mirelo-zandit-desktop>
"""

import json
import subprocess
import sys
import unittest
import urllib.request

import coach_driving as coach
import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it

# The profile panel as the user sees it, the button's centre in the window, and the clicks it got.
READ_PROFILE = """
const panel = document.querySelector('#profile');
const inputs = panel ? panel.querySelectorAll('input') : [];
const button = panel && panel.querySelector('.settings-actions button');
if (!button || inputs.length < 2) return null;
const box = button.getBoundingClientRect();
return { cm: inputs[0].value, fov: inputs[1].value, button: button.textContent, disabled: button.disabled,
         busy: button.getAttribute('aria-busy'), focused: document.activeElement === button,
         x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2), clicks: window.__clicks || [],
         pointerY: window.__pointerY };
"""

# Records every click the button gets (its label then, and which click of the gesture it was) and where
# the pointer last moved: the page meets the pointer's move away only after both clicks.
RECORD_CLICKS = """
window.__clicks = [];
document.addEventListener('click', (e) => {
  const button = e.target.closest && e.target.closest('#profile .settings-actions button');
  if (button) window.__clicks.push({ label: button.textContent, detail: e.detail });
}, true);
window.addEventListener('mousemove', (e) => { window.__pointerY = e.clientY; }, true);
"""

# Between two clicks of the double click: long enough for the save to be answered on a loaded machine,
# short enough for the second press to count as the second click (the toolkit's double-click time is 400 ms).
CLICK_GAPS_MS = (300, 300, 350, 350)
# Where the pointer goes after the double click: above the button, over the panel's text.
AWAY_PX = 60
# Clicks repeated by a user who sees no change: one a second and one two seconds after Save.
REPEAT_GAP_MS = 1000
ENTER, TAB = "\ue007", "\ue004"
PROFILE_BUTTON = "document.querySelector('#profile .settings-actions button').focus();"


def press(driver, key):
    """A key pressed and released, as the keyboard sends it to the focused element."""
    driver._request("POST", "/session/%s/actions" % driver.session, {"actions": [
        {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, env=e2e._x_env)


class DoubleClickOnSave(e2e.StagedTest):
    stage_name = "settings-general"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        runtime = stage.companions(60)["runtime"]
        driver.open_settled_page("/settings#profile")
        cls.start = e2e.wait_for(lambda: cls._profile(driver, lambda p: p["button"] == "Delete defaults"), 60)
        driver.execute(RECORD_CLICKS)
        window = stage.main_window(60)
        fov_field = driver.find("#profile .settings-field:nth-child(2) input")

        # Each try: type a new FOV, double-click Save, see what the panel settles on. The clicks of a try
        # land on the Delete button only when the save was answered between them; try again until one has.
        cls.tries = []
        for value, gap in zip((92, 93, 94, 95), CLICK_GAPS_MS):
            eid = next(iter(fov_field.values()))
            driver._request("POST", "/session/%s/element/%s/clear" % (driver.session, eid), {})
            driver.send_keys(fov_field, str(value))
            ready = e2e.wait_for(lambda: cls._profile(driver, lambda p: p["button"] == "Save" and not p["disabled"]), 30)
            driver.execute("window.__clicks.length = 0;")
            away = ready["y"] - AWAY_PX
            subprocess.run(["xdotool", "mousemove", "--sync", "--window", str(window), str(ready["x"]), str(ready["y"]),
                            "click", "--repeat", "2", "--delay", str(gap), "1",
                            "mousemove", "--sync", "--window", str(window), str(ready["x"]), str(away)], check=True, env=e2e._x_env)
            settled = e2e.wait_for(lambda: cls._profile(
                driver, lambda p: p["pointerY"] == away and p["fov"] == str(value) and p["button"] == "Delete defaults"), 15)
            settled = settled or cls._profile(driver, lambda p: True)
            cls.tries.append((value, settled))
            if settled["clicks"][1:2] == [{"label": "Delete defaults", "detail": 2}]:
                break
        print("double clicks: %s" % [(value, shown["clicks"]) for value, shown in cls.tries], file=sys.stderr)

        def type_fov(text):
            driver._request("POST", "/session/%s/element/%s/clear" % (driver.session, next(iter(fov_field.values()))), {})
            driver.send_keys(fov_field, text)
            return e2e.wait_for(lambda: cls._profile(driver, lambda p: p["button"] == "Save" and not p["disabled"]), 30)

        # Save, then a click a second and one two seconds after it, where the pointer stays.
        ready = type_fov("96")
        driver.execute("window.__clicks.length = 0;")
        xdotool("mousemove", "--sync", "--window", window, ready["x"], ready["y"], "click", "--repeat", 3, "--delay", REPEAT_GAP_MS, 1)
        cls.repeated = e2e.wait_for(lambda: cls._profile(driver, lambda p: len(p["clicks"]) == 3), 15) or cls._profile(driver, lambda p: True)

        # Enter on Save, and Enter again once it has turned into Delete.
        type_fov("97")
        driver.execute(PROFILE_BUTTON)
        press(driver, ENTER)
        cls.after_enter = e2e.wait_for(lambda: cls._profile(driver, lambda p: p["button"] == "Delete defaults" and p["fov"] == "97"), 30)
        press(driver, ENTER)
        cls.after_second_enter = cls._profile(driver, lambda p: True)
        cls.stored = cls._stored(runtime)
        cls.requests = coach.control(runtime, "requests", {})["requests"]

        # The pointer leaves the button (WebKit hands the page only the last of quick moves: the page must
        # have seen it away) and comes back: a click deletes.
        shown = cls.after_second_enter
        xdotool("mousemove", "--sync", "--window", window, shown["x"], shown["y"] - AWAY_PX)
        cls.left = e2e.wait_for(lambda: cls._profile(driver, lambda p: p["pointerY"] == shown["y"] - AWAY_PX), 15)
        xdotool("mousemove", "--sync", "--window", window, shown["x"], shown["y"], "click", 1)
        cls.deleted = e2e.wait_for(lambda: cls._profile(driver, lambda p: p["fov"] == "" and p["busy"] is None), 30)
        cls.stored_after_delete = cls._stored(runtime)
        cls.deletes = [r for r in coach.control(runtime, "requests", {})["requests"] if r["method"] == "DELETE"]
        cls.exit_status = driver.close_program(stage.process)

    @staticmethod
    def _stored(runtime):
        request = urllib.request.Request("http://127.0.0.1:%d/api/calibration-profile" % runtime["port"],
                                         headers={"X-Mirelo-Zandit-Desktop-Token": runtime["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read())

    @staticmethod
    def _profile(driver, condition):
        state = driver.execute(READ_PROFILE)
        return state if state and condition(state) else None

    def test_the_double_click_saved_the_defaults_and_they_stay(self):
        self.assertEqual(self.start["fov"], "103", self.start)
        for value, shown in self.tries:
            self.assertEqual((shown["fov"], shown["button"]), (str(value), "Delete defaults"), shown)
        puts = [r for r in self.requests if r["method"] == "PUT" and r["path"] == "/api/calibration-profile"]
        self.assertEqual([p["body"]["fov"] for p in puts], [value for value, _ in self.tries] + [96, 97])
        self.assertEqual([r for r in self.requests if r["method"] == "DELETE"], [])
        self.assertEqual(self.stored, {"configured": True, "values": {"cm_per_360": 34.6, "fov": 97}})
        self.assertEqual(self.exit_status, 0)

    def test_clicks_a_second_and_two_seconds_after_save_delete_nothing(self):
        shown = self.repeated
        self.assertEqual([c["label"] for c in shown["clicks"]], ["Save", "Delete defaults", "Delete defaults"], shown)
        self.assertEqual((shown["fov"], shown["button"], shown["busy"]), ("96", "Delete defaults", None), shown)

    def test_enter_keeps_the_focus_on_the_button_and_enter_again_deletes_nothing(self):
        self.assertIsNotNone(self.after_enter, "the save by Enter never ended")
        self.assertTrue(self.after_enter["focused"], self.after_enter)
        shown = self.after_second_enter
        self.assertEqual((shown["fov"], shown["button"], shown["busy"], shown["focused"]), ("97", "Delete defaults", None, True), shown)

    def test_a_click_once_the_pointer_has_left_the_button_deletes(self):
        self.assertIsNotNone(self.left, "the page never saw the pointer leave the button")
        self.assertIsNotNone(self.deleted, "the click after the pointer came back deleted nothing")
        self.assertEqual(self.stored_after_delete["configured"], False)
        self.assertEqual([r["path"] for r in self.deletes], ["/api/calibration-profile"])

    def test_the_second_click_met_the_button_turned_into_delete(self):
        self.assertIn([{"label": "Save", "detail": 1}, {"label": "Delete defaults", "detail": 2}],
                      [shown["clicks"] for _, shown in self.tries], self.tries)


# Where the focus is: the section holding it and the focused control's name.
FOCUSED = """
const el = document.activeElement;
const name = el.getAttribute('aria-label') || (el.labels && el.labels[0] ? el.labels[0].textContent : el.textContent) || '';
const section = el.closest('.settings-section');
return { section: section ? section.id : null, name: name.trim() };
"""
NAV_ENTRY = "Array.from(document.querySelectorAll('.settings-nav__item')).find((b) => b.textContent === arguments[0]).focus();"
CAPTURE_ON = """
window.__MZ_IPC__.invoke('desktop_capture_coordinator_set_enabled', { enabled: true })
  .then(() => done(true), (e) => done('error: ' + e));
"""
CAPTURE_ENABLED = """
window.__MZ_IPC__.invoke('desktop_capture_coordinator_status').then((s) => done(s.enabled), (e) => done('error: ' + e));
"""
# What the capture section shows: its state line and its switch.
CAPTURE_SHOWN = """
const line = document.querySelector('#capture [data-role="capture-state"]');
const button = Array.from(document.querySelectorAll('#capture button')).find((b) => /capture/.test(b.textContent));
return line && button ? { line: line.textContent, button: button.textContent } : null;
"""


class SectionChosenByKey(e2e.StagedTest):
    stage_name = "settings-nav-keys"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        cls.switched_on = driver.execute_async(CAPTURE_ON)
        driver.open_settled_page("/settings#general")
        # The storage section's first control is enabled once the shell has said where the data is.
        e2e.wait_for(lambda: driver.execute(
            "const b = document.querySelector('#storage-location button'); return !!b && !b.disabled;"), 60)
        cls.capture_before = e2e.wait_for(lambda: driver.execute(CAPTURE_SHOWN), 60)

        def focus_in(section):
            state = driver.execute(FOCUSED)
            return state if state["section"] == section else None

        cls.seen = {}
        for entry, section in (("Data & storage", "storage"), ("General", "general")):
            driver.execute(NAV_ENTRY, [entry])
            press(driver, ENTER)
            heading = e2e.wait_for(lambda: focus_in(section), 10) or driver.execute(FOCUSED)
            press(driver, TAB)
            cls.seen[entry] = (heading, driver.execute(FOCUSED))

        # Enter on "Auto capture", and Enter again.
        driver.execute(NAV_ENTRY, ["Auto capture"])
        press(driver, ENTER)
        press(driver, ENTER)
        cls.capture_focus = driver.execute(FOCUSED)
        cls.capture_enabled = driver.execute_async(CAPTURE_ENABLED)
        cls.capture_after = driver.execute(CAPTURE_SHOWN)
        cls.exit_status = driver.close_program(stage.process)

    def test_enter_on_a_section_takes_the_focus_to_its_heading_and_tab_to_its_first_control(self):
        self.assertEqual(self.seen, {
            "Data & storage": ({"section": "storage", "name": "Data & storage"}, {"section": "storage", "name": "Copy path"}),
            "General": ({"section": "general", "name": "General"}, {"section": "general", "name": "Follow system"})})
        self.assertEqual(self.exit_status, 0)

    def test_enter_pressed_again_on_auto_capture_leaves_capture_on(self):
        self.assertEqual(self.switched_on, True)
        self.assertEqual(self.capture_before["button"], "Turn off future capture", self.capture_before)
        self.assertEqual(self.capture_enabled, True)
        self.assertEqual(self.capture_after, self.capture_before)
        self.assertEqual(self.capture_focus, {"section": "capture", "name": "Auto capture"})


# The add-service wizard's buttons, as a user goes: the custom service, then Test once address and key are typed.
WIZARD_STEP = """
const [step] = arguments;
const button = (name) => Array.from(document.querySelectorAll('button')).find((b) => b.textContent.trim() === name && !b.disabled);
const labelled = (name) => Array.from(document.querySelectorAll('input')).find((i) =>
  (i.getAttribute('aria-label') || (i.labels && i.labels[0] ? i.labels[0].textContent : '')).trim().startsWith(name));
const click = (el) => { if (!el) return false; el.click(); return true; };
if (step === 'open') return click(button('+ Add a service'));
if (step === 'custom') return click(labelled('Custom OpenAI-compatible')) && click(button('Next'));
if (step === 'test') return click(button('Test'));
"""

# Where the quoted refusal's letters and its "!" stand, once the notice quoting it is shown.
REFUSAL_LAYOUT = """
const hebrew = arguments[0];
const p = Array.from(document.querySelectorAll('.mz-notice__body p')).find((e) => e.textContent.includes(hebrew));
if (!p || !p.textContent.includes('Check')) return null;
const node = p.firstChild, text = node.textContent;
const rect = (from, to) => { const r = document.createRange(); r.setStart(node, from); r.setEnd(node, to); return r.getBoundingClientRect(); };
const start = text.indexOf(hebrew);
const letters = rect(start, start + hebrew.length - 1), bang = rect(start + hebrew.length - 1, start + hebrew.length);
const check = rect(text.indexOf('Check'), text.indexOf('Check') + 5);
return { direction: getComputedStyle(p).direction, bangLeftOfLetters: bang.right <= letters.left + 1,
         messageBeforeCheck: Math.max(letters.right, bang.right) <= check.left + 1 };
"""
REFUSAL = "המפתח נדחה על ידי הספק!"


class RightToLeftRefusal(e2e.StagedTest):
    stage_name = "settings-rtl-refusal"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        sidecar = stage.companions(60)["sidecar"]
        coach.control(sidecar, "script", {"method": "POST", "path": "/v1/provider-profiles/test", "status": 200,
                                          "body": {"status": "auth_failed", "message": REFUSAL}})
        driver.open_settled_page("/settings#llm-provider")
        for step in ("open", "custom"):
            e2e.wait_for(lambda: driver.execute(WIZARD_STEP, [step]), 30)
        for field, text in (("base", "https://llm.example.test/v1"), ("key", "sk-custom-12345")):
            driver.send_keys(e2e.wait_for(lambda: driver.find('input[id$="-%s"]' % field), 30), text)
        e2e.wait_for(lambda: driver.execute(WIZARD_STEP, ["test"]), 30)
        cls.layout = e2e.wait_for(lambda: driver.execute(REFUSAL_LAYOUT, [REFUSAL]), 60)
        if cls.layout is None:
            print("the wizard showed: %r" % driver.execute(
                "const d = document.querySelector('[role=dialog]'); return d ? d.innerText : document.body.innerText.slice(0, 2000);"),
                file=sys.stderr)
        cls.exit_status = driver.close_program(stage.process)

    def test_the_quoted_refusal_keeps_its_own_direction_inside_the_sentence(self):
        # The sentence reads left to right; the refusal's "!" ends it on its own (left) side instead of
        # being pulled to the right of the Hebrew by the English around it.
        self.assertEqual(self.layout, {"direction": "ltr", "bangLeftOfLetters": True, "messageBeforeCheck": True})
        self.assertEqual(self.exit_status, 0)


# A button as the user meets it: its label, busy, marked disabled (aria or native) and focused.
BUTTON_STATE = """
const button = document.querySelector(arguments[0]);
return button && { label: button.textContent, busy: button.getAttribute('aria-busy'), inert: button.getAttribute('aria-disabled'),
                   disabled: button.disabled, focused: document.activeElement === button };
"""
SAVE_BUTTON = "#profile .settings-actions button"
READ_BUTTON = "#kovaak .settings-row:has(input[aria-label]) button"
FAILURE = {"status": 500, "body": {"detail": {"code": "internal", "message": "boom"}}, "delay_ms": 2000}


class FailedSaveKeepsTheFocus(e2e.StagedTest):
    """Save and Read scores, pressed by Enter, whose request answers 500 after 2 s: the button keeps the
    focus while it works and after the failure, Enter meanwhile is ignored, Tab goes on from it, and Enter
    on it again tries again."""
    stage_name = "settings-failed-save"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        runtime = stage.companions(60)["runtime"]
        for path in ("/api/calibration-profile", "/api/kovaak-connection"):
            coach.control(runtime, "script", dict(FAILURE, method="PUT", path=path))

        def state(selector, condition):
            shown = driver.execute(BUTTON_STATE, [selector])
            return shown if shown and condition(shown) else None

        def press_through_failure(selector):
            """Enter on the button, Enter again while it works; where it stood while busy and once failed."""
            driver.execute("document.querySelector(arguments[0]).focus();", [selector])
            press(driver, ENTER)
            busy = e2e.wait_for(lambda: state(selector, lambda s: s["busy"] == "true"), 15) or state(selector, lambda s: True)
            press(driver, ENTER)
            failed = e2e.wait_for(lambda: state(selector, lambda s: s["busy"] is None), 30) or state(selector, lambda s: True)
            return busy, failed

        driver.open_settled_page("/settings#profile")
        e2e.wait_for(lambda: state(SAVE_BUTTON, lambda s: s["label"] == "Delete defaults"), 60)
        fov = driver.find("#profile .settings-field:nth-child(2) input")
        driver._request("POST", "/session/%s/element/%s/clear" % (driver.session, next(iter(fov.values()))), {})
        driver.send_keys(fov, "98")
        e2e.wait_for(lambda: state(SAVE_BUTTON, lambda s: s["label"] == "Save" and not s["disabled"]), 30)
        cls.save = press_through_failure(SAVE_BUTTON)
        press(driver, TAB)
        cls.after_save_tab = driver.execute(FOCUSED)

        driver.execute("location.hash = '#kovaak';")
        steam = e2e.wait_for(lambda: driver.find("#kovaak input[aria-label]"), 30)
        driver.send_keys(steam, "76561198000000001")
        cls.read = press_through_failure(READ_BUTTON)
        cls.read_notice = driver.execute("const n = document.querySelector('#kovaak .mz-notice__body'); return n && n.textContent;")
        press(driver, ENTER)
        cls.connected = e2e.wait_for(lambda: driver.execute(
            "return document.querySelector('#kovaak [data-connected]') !== null;"), 30)
        cls.puts = [(r["path"], r["body"]) for r in coach.control(runtime, "requests", {})["requests"] if r["method"] == "PUT"]
        cls.exit_status = driver.close_program(stage.process)

    def test_save_keeps_the_focus_through_a_failed_save_and_tab_goes_on(self):
        busy, failed = self.save
        self.assertEqual((busy["busy"], busy["inert"], busy["disabled"], busy["focused"]), ("true", "true", False, True), busy)
        self.assertEqual((failed["label"], failed["busy"], failed["focused"]), ("Save", None, True), failed)
        self.assertEqual(self.after_save_tab, {"section": "general", "name": "Check for updates"})
        self.assertEqual(self.exit_status, 0)

    def test_read_scores_keeps_the_focus_through_a_failed_save_and_enter_tries_again(self):
        busy, failed = self.read
        self.assertEqual((busy["label"], busy["busy"], busy["inert"], busy["disabled"], busy["focused"]),
                         ("Reading…", "true", "true", False, True), busy)
        self.assertEqual((failed["label"], failed["busy"], failed["focused"]), ("Read scores", None, True), failed)
        self.assertEqual(self.read_notice,
                         "This Steam profile couldn't be connected: the service failed, not your link or ID. Please try again.")
        self.assertTrue(self.connected, "Enter after the failure did not connect")
        steam = {"steam_profile": "76561198000000001", "identity_consent": True}
        self.assertEqual([body for path, body in self.puts if path == "/api/kovaak-connection"], [steam, steam])
        self.assertEqual([body["fov"] for path, body in self.puts if path == "/api/calibration-profile"], [98])


if __name__ == "__main__":
    unittest.main(verbosity=2)
