#!/usr/bin/env python3
"""Automatic capture at start-up in the real window: a new user's runtime that answers the product state
with nothing ({}) still gets capture switched on by the web UI, which reads the product state from the
app origin.

usage: autocapture_test.py <mirelo-zandit-desktop>
"""

import json
import os
import sys
import unittest
import urllib.request

import mz_e2e as e2e

sys.path.insert(0, e2e.STANDINS)
import control_client  # noqa: E402

PROGRAM = e2e.program_path()
APP_ORIGIN = "mirelo-zandit://localhost"


def capture_status(address, secret):
    try:
        with control_client.ControlClient(address, secret, timeout=5) as client:
            return client.status().get("status")
    except (OSError, ValueError):
        return None


def runtime_requests(record):
    request = urllib.request.Request("http://127.0.0.1:%d/__control/requests" % record["port"], data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json",
                                              "X-Mirelo-Zandit-Desktop-Token": record["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())["requests"]


class StartUpCapture(unittest.TestCase):
    def test_a_runtime_that_knows_nothing_yet_still_gets_capture_switched_on(self):
        with e2e.Stage(PROGRAM, "autocapture") as stage:
            stage.start(extra_env={"MZ_STANDIN_PRODUCT_STATE": "{}"})
            companions = stage.companions(60)
            self.assertIsNotNone(companions, "the stand-in companions never started")
            runtime = companions["runtime"]
            address = runtime["env"]["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR"]
            secret = runtime["env"]["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"]

            last = {}

            def switched_on():
                status = capture_status(address, secret)
                if status:
                    last.update(status)
                return status and status["enabled"] is True and status["phase"] == "waiting_for_kovaak"
            self.assertTrue(e2e.wait_for(switched_on, 20, step=0.25),
                            "capture was not switched on within 20 s of the companions' start: %r" % last)

            reads = [r for r in runtime_requests(runtime) if r["method"] == "GET" and r["path"] == "/api/product-state"]
            self.assertTrue(reads, "the web UI never read the product state")
            self.assertEqual({r["headers"].get("origin") for r in reads}, {APP_ORIGIN})
            self.assertEqual(stage.terminate(timeout=120), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
