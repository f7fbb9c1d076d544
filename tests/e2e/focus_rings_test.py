#!/usr/bin/env python3
"""Keyboard focus in the real window, driven through WebKitWebDriver: tabbing through the coach and the
settings in the light and the dark theme, every focus ring met stands out at 3:1 or more against what
surrounds it. The measuring script is the one the browser suite uses (ui/tests/support). In a
conversation (discussion chips and the training chip, whose boxes hide their overflow) each ring is also
measured in the window's own pixels, focused against unfocused, and a right-to-left message reads right
to left.

usage: focus_rings_test.py <mirelo-zandit-desktop>
"""

import base64
import json
import os
import struct
import zlib

import coach_driving as coach
import mz_e2e as e2e
from webdriver import Driver, WebDriverError

e2e.program_path()  # takes the program off the command line before unittest reads it

PROBE = os.path.join(os.environ.get("MZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "ui", "tests", "support", "focus_ring_probe.js")
TAB = "\ue004"
PRESSES = 25

SCREENS = [("coach", "/", ".task7-session-rail"), ("settings", "/settings#general", "#profile")]
CONVERSATION = "/s?sessionId=1"
CONVERSATION_LOOKS = [("light", "en-US"), ("dark", "en-US"), ("light", "zh-CN")]
ARABIC = "\u0623\u064a\u0646 \u0623\u062e\u0637\u0623\u062a \u0641\u064a \u0627\u0644\u062a\u062a\u0628\u0639\u061f"


def decode_png(data):
    """RGB(A) rows of an 8-bit non-interlaced PNG, as WebKit writes screenshots."""
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, src = raw[y * (stride + 1)], raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)]
        line = bytearray(stride)
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) >> 1
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (src[i] + pred) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return rows


def luminance(rgb):
    lin = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in (c / 255 for c in rgb)]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def ring_coverage(focused, unfocused, box, scale):
    """Share of the box's outline along which the pixels change at 3:1 or more (4 px in to 6 px out)."""
    height, width = len(focused), len(focused[0])

    def marked(x, y):
        if not (0 <= x < width and 0 <= y < height):
            return False
        hi, lo = sorted((luminance(focused[y][x]), luminance(unfocused[y][x])), reverse=True)
        return (hi + 0.05) / (lo + 0.05) >= 3

    x0, y0 = round(box["x"] * scale), round(box["y"] * scale)
    x1, y1 = round((box["x"] + box["width"]) * scale) - 1, round((box["y"] + box["height"]) * scale) - 1
    band_in, band_out = round(4 * scale), round(6 * scale)
    ringed = total = 0
    for x in range(x0, x1 + 1):
        total += 2
        ringed += any(marked(x, y0 + d) for d in range(-band_out, band_in + 1))
        ringed += any(marked(x, y1 + d) for d in range(-band_in, band_out + 1))
    for y in range(y0, y1 + 1):
        total += 2
        ringed += any(marked(x0 + d, y) for d in range(-band_out, band_in + 1))
        ringed += any(marked(x1 + d, y) for d in range(-band_in, band_out + 1))
    return round(ringed / total, 2) if total else 0


class FocusRingsInTheRealWindow(e2e.StagedTest):
    stage_name = "focus-rings"

    @classmethod
    def _press_tab(cls, driver):
        driver._request("POST", "/session/%s/actions" % driver.session, {"actions": [{
            "type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": TAB}, {"type": "keyUp", "value": TAB}]}]})

    @classmethod
    def _screenshot(cls, driver):
        return decode_png(base64.b64decode(driver._request("GET", "/session/%s/screenshot" % driver.session)))

    @classmethod
    def _conversation(cls, driver, probe, theme, locale):
        """Tabs through a conversation; each ring met measured in styles and in the window's pixels."""
        driver.open_settled_page(CONVERSATION, "localStorage.setItem('mirelo-zandit.ui.theme', %s); localStorage.setItem('mirelo-zandit.ui.locale', %s);"
                                 % (json.dumps(theme), json.dumps(locale)))
        e2e.wait_for(lambda: driver.execute("return !!document.querySelector('.mzd-bar .mzd-chip') && "
                                            "!!document.querySelector('.mzd-training__chip');"), 60, step=0.2)
        scale = driver.execute("return window.devicePixelRatio || 1;")
        rings = {}
        for _ in range(PRESSES * 3):
            cls._press_tab(driver)
            found = driver.execute(probe)
            if not found or found["name"] in rings:
                continue
            # A screenshot through the driver takes seconds here; a chip's clipping is the same in either
            # theme, so the dark look is measured in styles alone.
            if theme == "dark" or not found["name"].startswith(("button.mzd-chip", "button.mzd-training__chip")):
                rings[found["name"]] = (found["ratio"], None)
                continue
            focused = cls._screenshot(driver)
            driver.execute("window.__mzRinged = document.activeElement; window.__mzRinged.blur();")
            e2e.wait_for(lambda: driver.execute("return document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running');"), 30, step=0.1)
            unfocused = cls._screenshot(driver)
            # Tabbing goes on from the measured element, as after a blur this engine starts over.
            driver.execute("window.__mzRinged.focus();")
            rings[found["name"]] = (found["ratio"], ring_coverage(focused, unfocused, found["box"], scale))
        direction = driver.execute("return getComputedStyle(document.querySelector('article[data-role=\"user\"] .task6-message__text')).direction;")
        return rings, direction

    @classmethod
    def _run(cls, stage):
        with open(PROBE) as f:
            probe = f.read()
        driver = Driver(stage)
        shell = stage.start(extra_env=driver.automation_env())
        cls.seen = {}
        try:
            driver.connect(timeout=90)
            driver.set_script_timeout(90000)
            driver.wait_for_bridge(60)
            sidecar = stage.companions(60)["sidecar"]
            coach.control(sidecar, "set", {
                "messages": {"1": [{"id": 1, "role": "user", "content": ARABIC, "presentation": None, "interrupted": False,
                                    "stopped": False, "created_at": "2026-12-14T09:00:00Z"}]},
                "coach_session_extras": {"1": {"analysis_session_ids": [1, 2], "analysis_refs": [
                    {"id": 1, "attached_at": "2026-12-14T09:00:00Z"}, {"id": 2, "attached_at": "2026-12-14T09:00:00Z"}]}}})
            cls.conversation = {}
            for theme, locale in CONVERSATION_LOOKS:
                cls.conversation[(theme, locale)] = cls._conversation(driver, probe, theme, locale)
            for theme in ("light", "dark"):
                for name, path, ready in SCREENS:
                    driver.open_settled_page(path, "localStorage.setItem('mirelo-zandit.ui.theme', %s);" % json.dumps(theme))
                    e2e.wait_for(lambda: driver.execute("return !!document.querySelector(arguments[0]);", [ready]), 60, step=0.2)
                    rings = {}
                    for _ in range(PRESSES):
                        cls._press_tab(driver)
                        found = driver.execute(probe)
                        if found and found["name"] not in rings:
                            rings[found["name"]] = found["ratio"]
                    cls.seen[(theme, name)] = rings
            driver.execute_async("window.__MZ_IPC__.invoke('plugin:window|close').then(() => done(true), (e) => done(String(e)));")
        except WebDriverError:
            pass
        finally:
            try:
                cls.exit_status = shell.wait(timeout=120)
            except Exception:
                cls.exit_status = None
            driver.end()

    def test_in_a_conversation_the_chips_rings_show_whole_in_the_window_pixels(self):
        for theme, locale in CONVERSATION_LOOKS:
            with self.subTest(theme=theme, locale=locale):
                rings, _ = self.conversation.get((theme, locale), ({}, None))
                chips = {k: v for k, v in rings.items() if k.startswith(("button.mzd-chip", "button.mzd-training__chip"))}
                self.assertTrue(any(k.startswith("button.mzd-chip") for k in chips), rings)
                self.assertTrue(any(k.startswith("button.mzd-training__chip") for k in chips), rings)
                measured = theme != "dark"
                self.assertEqual({k: v for k, v in chips.items() if v[0] < 3 or (measured and (v[1] is None or v[1] < 0.8))}, {})
                print("rings (style ratio, pixel coverage), %s %s: %r" % (theme, locale, chips))

    def test_a_right_to_left_message_reads_right_to_left(self):
        for theme, locale in CONVERSATION_LOOKS:
            with self.subTest(theme=theme, locale=locale):
                self.assertEqual(self.conversation.get((theme, locale), ({}, None))[1], "rtl")

    def test_every_ring_met_stands_out_at_three_to_one(self):
        for theme in ("light", "dark"):
            for name, _, _ in SCREENS:
                with self.subTest(theme=theme, screen=name):
                    rings = self.seen.get((theme, name), {})
                    self.assertGreater(len(rings), 3, "tabbing met too few controls: %r" % rings)
                    self.assertEqual({k: v for k, v in rings.items() if v < 3}, {})


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)
