#!/usr/bin/env python3
"""A second launch whose link holds bytes that are not UTF-8: the running program hands the link to its
page with U+FFFD in their place, logs it, and keeps running; the second launch ends as usual.

usage: second_launch_link_test.py <program>
"""

import unittest

import mz_e2e as e2e

e2e.program_path()  # the program StagedTest runs

# "x" and the byte 0xFF (a str carrying it as os.fsencode does: surrogate escape).
LINK = "mirelozandit://auth?scene=x\udcff"


class IllFormedLink(e2e.StagedTest):
    stage_name = "second-launch-link"

    @classmethod
    def _run(cls, stage):
        cls.shell = stage.start()
        cls.ready = e2e.wait_for(lambda: "deep-link: registered mirelozandit" in stage.log_messages(), 90)
        cls.second = stage.run_second([LINK], timeout=30)
        cls.logged = e2e.wait_for(
            lambda: "deep-link: source=secondary-instance scene=x\ufffd ticket=false dc=false" in stage.log_messages(), 15)
        # A failure inside the hand-over ends the program at once; a moment later it is still there.
        cls.alive_after = e2e.wait_for(lambda: cls.shell.poll() is not None, 3) is None
        cls.exit_status = stage.terminate(timeout=120)

    def test_the_running_program_logs_the_link_and_lives(self):
        self.assertTrue(self.ready, "the program did not come up")
        self.assertEqual(self.second[0], 0, self.second[2])
        self.assertTrue(self.logged, self.stage.log_messages())
        self.assertTrue(self.alive_after, "the running program ended after the hand-over")
        self.assertEqual(self.exit_status, 0, self.stage.stderr_text()[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
