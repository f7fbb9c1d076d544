#!/usr/bin/env python3
"""The installed program has no test hooks: laid out by `cmake --install` of this (test) build and
started with both test variables set, no WebDriver session can be had and nothing in it reads the dialog
answer file, which stays as it was.

usage: installed_program_test.py <program>
"""

import os
import subprocess
import unittest

import mz_e2e as e2e
from webdriver import Driver, WebDriverError

e2e.program_path()  # the program StagedTest runs

VARIABLES = (b"MZ_TEST_AUTOMATION", b"MZ_TEST_DIALOG_ANSWER_FILE")


class InstalledProgram(e2e.StagedTest):
    stage_name = "installed"

    @classmethod
    def _run(cls, stage):
        os.remove(stage.program)  # the test build's program, which the install must not take for its own
        subprocess.run(["cmake", "--install", os.environ["MZ_BINARY_DIR"], "--prefix", stage.app], check=True,
                       stdout=subprocess.DEVNULL)
        with open(stage.program, "rb") as f:
            image = f.read()
        cls.variables_read = [name for name in VARIABLES if name in image]
        cls.answers = os.path.join(stage.root, "dialog-answers")
        with open(cls.answers, "w") as f:
            f.write(stage.home + "/chosen-by-another-program\n")
        driver = Driver(stage)
        env = driver.automation_env()
        env["MZ_TEST_DIALOG_ANSWER_FILE"] = cls.answers
        shell = stage.start(extra_env=env)
        port = int(driver.inspector.rsplit(":", 1)[1])
        # WebKit's inspector server is up (its own variable asks for it), so only the program can refuse.
        cls.inspector_up = e2e.wait_for(lambda: e2e.listens_on(shell.pid, port), 60)
        try:
            driver.connect(timeout=10)
            cls.session = driver.session
        except WebDriverError:
            cls.session = None
        cls.running = shell.poll() is None
        cls.exit_status = stage.terminate(timeout=120)
        with open(cls.answers) as f:
            cls.answers_after = f.read()

    def test_no_webdriver_session_can_be_had(self):
        self.assertTrue(self.inspector_up, "no inspector server")
        self.assertIsNone(self.session, "a WebDriver session drove the installed program")
        self.assertTrue(self.running)
        self.assertEqual(self.exit_status, 0)

    def test_nothing_reads_the_dialog_answer_file(self):
        self.assertEqual(self.variables_read, [])
        self.assertEqual(self.answers_after, self.stage.home + "/chosen-by-another-program\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
