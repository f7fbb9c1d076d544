#!/usr/bin/env python3
"""Figures, not a test: the history screen with a season of records (600 runs and 400 analyses) in the
real window (WebKitGTK, driven through WebKitWebDriver), every section open. Each figure is the time from
the user's event to the end of the frame painted after it (ui/bench/event_to_paint.js, the probe the
Chromium figures use), median of the repeats; for a filter keystroke, both the frame showing the typed text
and the frame showing the lists filtered. The same interactions with the first five rows shown stand beside
them, and the goals are 300 / 100 / 50 ms. Prints one line per compositing mode.

usage: history_webkit.py <mirelo-zandit-desktop> [off|on ...]   (MZ_HISTORY_REPEATS, default 5)
"""
import json
import os
import statistics
import sys
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import mz_e2e as e2e  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RUNS, ANALYSES = 600, 400
REPEATS = int(os.environ.get("MZ_HISTORY_REPEATS", "5"))
GOALS = {"showAll": 300, "rowClick": 100, "keystroke": 50, "filtered": 50}
COUNTS = ".mz-history__count"
with open(os.path.join(SOURCE, "ui", "bench", "event_to_paint.js")) as f:
    PROBE = f.read()
OPEN = "localStorage.setItem('mirelo-zandit.ui.history-runs-collapsed', '1'); localStorage.removeItem('mirelo-zandit.ui.history-run-expand');"


def season(runtime):
    request = urllib.request.Request(
        "http://127.0.0.1:%d/__scene/history/season" % runtime["port"], data=json.dumps({"runs": RUNS, "analyses": ANALYSES}).encode(),
        method="POST", headers={"Content-Type": "application/json",
                                "X-Mirelo-Zandit-Desktop-Token": runtime["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    with urllib.request.urlopen(request, timeout=30) as response:
        assert response.status == 200


def key(driver, value):
    driver._request("POST", "/session/%s/actions" % driver.session, {"actions": [{
        "type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})


def measure(driver, event, act):
    driver.execute("window.__mzLast = null; window.__mzEventToPaint(arguments[0]).then((ms) => { window.__mzLast = ms; });", [event])
    act()
    ms = e2e.wait_for(lambda: driver.execute("return window.__mzLast;"), 120, step=0.01)
    print("%s %.0f ms" % (event, ms), file=sys.stderr)
    return ms


def measure_key(driver, value):
    """A keystroke: the frame with the typed text, and the frame with the lists' counts changed."""
    driver.execute("window.__mzLast = null; Promise.all([window.__mzEventToPaint('keydown'), window.__mzEventToChange('keydown', arguments[0])])"
                   ".then((ms) => { window.__mzLast = ms; });", [COUNTS])
    key(driver, value)
    typed, filtered = e2e.wait_for(lambda: driver.execute("return window.__mzLast;"), 120, step=0.01)
    print("keystroke %.0f ms, listed %.0f ms" % (typed, filtered), file=sys.stderr)
    return typed, filtered


def click_when_ready(driver, css):
    """Clicks once the element takes the pointer: a page still sliding in is refused as not interactable."""
    def attempt():
        try:
            driver.click(driver.find(css))
            return True
        except WebDriverError as error:
            if "not interactable" not in str(error):
                raise
            return False
    e2e.wait_for(attempt, 30, step=0.1)


def rows_in(driver, css):
    return driver.execute("return document.querySelectorAll(arguments[0]).length;", [css])


def figures(driver, show_all):
    out = {name: [] for name in GOALS}
    for _ in range(REPEATS):
        driver.open_settled_page("/history", OPEN)
        e2e.wait_for(lambda: rows_in(driver, '[data-section="runs"] .mz-history__row'), 120, step=0.1)
        driver.execute(PROBE)
        if show_all:
            for section in ("pending", "analysis"):
                click_when_ready(driver, '[data-section="%s"] .mz-history__expand' % section)
            out["showAll"].append(measure(driver, "click", lambda: driver.click(driver.find('[data-section="runs"] .mz-history__expand'))))
        selectable = '[data-section="runs"] .mz-history__row:not([data-disabled]) .mz-history__row-title'
        middle = driver.execute("const all = document.querySelectorAll(arguments[0]); const row = all[(all.length - 1) >> 1];"
                                " row.scrollIntoView({ block: 'center' }); return row;", [selectable])
        for _ in range(2):
            out["rowClick"].append(measure(driver, "click", lambda: driver.click(middle)))
        driver.click(driver.find(".mz-history__filter"))
        for value in ("p", "a", "\ue003", "\ue003"):
            typed, filtered = measure_key(driver, value)
            out["keystroke"].append(typed)
            out["filtered"].append(filtered)
    return out


def line(mode, few, every):
    parts = []
    for name, label in (("showAll", "show all"), ("rowClick", "row click"), ("keystroke", "filter keystroke typed"),
                        ("filtered", "filter keystroke listed")):
        m = statistics.median(every[name])
        text = "%s %.0f ms, worst %.0f ms, %.2f of goal" % (label, m, max(every[name]), m / GOALS[name])
        if few[name]:
            base = statistics.median(few[name])
            text += " (%.1fx five rows' %.0f ms)" % (m / base, base)
        parts.append(text)
    return "history webkit (compositing %s), %d records shown all: %s" % (mode, RUNS + ANALYSES, "; ".join(parts))


def main():
    program = e2e.program_path()
    modes = sys.argv[1:] or ["off", "on"]
    for mode in modes:
        with e2e.Stage(program, "history-bench") as stage:
            driver = Driver(stage)
            shell = stage.start(extra_env=dict(driver.automation_env(), MZ_WEB_COMPOSITING=mode))
            try:
                driver.connect(timeout=120)
                driver.set_script_timeout(120000)
                driver.set_window_size(1280, 900)
                driver.wait_for_bridge(120)
                season(stage.companions(60)["runtime"])
                few = figures(driver, False)
                print(line(mode, few, figures(driver, True)), flush=True)
            finally:
                driver.close_program(shell)


if __name__ == "__main__":
    main()
