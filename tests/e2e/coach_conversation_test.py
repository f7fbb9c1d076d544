#!/usr/bin/env python3
"""The coach conversation in the real window: a message typed into the composer reaches the stand-in
sidecar, its reply streams back over the run's event stream and renders, and the page's policy is not
violated on the way.

usage: coach_conversation_test.py <mirelo-zandit-desktop>
"""

import unittest

import coach_driving as coach
import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it
QUESTION = "How steady was my tracking today?"
REPLY = "Steadier than yesterday: **fewer overshoots** after @75s."

WATCH_POLICY = """
window.__mzViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__mzViolations.push(e.violatedDirective + ' ' + e.blockedURI));
done(true);
"""


class CoachConversation(e2e.StagedTest):
    stage_name = "coach"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        driver.execute_async(WATCH_POLICY)
        sidecar = stage.companions(60)["sidecar"]
        # One reply that streams in three pieces after a tool call.
        coach.control(sidecar, "set", {"coach_run_scripts": [{"interval_ms": 300, "steps": [
            {"event": "activity", "data": {"event": {"type": "tool", "code": "started", "payload": {
                "tool_call_id": "c1", "command_name": "analysis.get", "state": "started"}}}},
            {"event": "partial", "data": {"text": REPLY[:20]}},
            {"event": "partial", "data": {"text": REPLY[:40]}},
            {"event": "partial", "data": {"text": REPLY}},
            {"event": "done", "data": {}},
        ]}]})
        cls.ready = driver.execute_async(coach.WAIT_FOR_COMPOSER, [None], timeout=120)
        box = driver.find("textarea.task6-composer__input")
        driver.send_keys(box, QUESTION + "\ue007")
        cls.reply = driver.execute_async(coach.WAIT_FOR_REPLY, ["fewer overshoots"], timeout=120)
        cls.requests = coach.control(sidecar, "requests", {})["requests"]
        driver.end()

    def test_the_typed_message_reaches_the_sidecar(self):
        self.assertTrue(self.ready)
        posts = [r for r in self.requests if r["method"] == "POST" and r["path"] == "/v1/agent-runs"]
        self.assertEqual([p["body"]["content"] for p in posts], [QUESTION])
        self.assertEqual(posts[0]["headers"].get("x-user-id"), "desktop-local")
        streams = [r for r in self.requests if r["method"] == "GET" and "/stream?desktop_token=" in r["path"]]
        self.assertEqual(len(streams), 1)

    def test_the_streamed_reply_renders(self):
        self.assertNotIn("timeout", self.reply, self.reply)
        self.assertIn("Steadier than yesterday", self.reply["text"])
        self.assertEqual(self.reply["bold"], ["fewer overshoots"])
        self.assertEqual(self.reply["chips"], ["01:15"])

    def test_no_policy_violation_and_no_token_in_the_logs(self):
        self.assertEqual(self.reply.get("violations"), [])
        text = self.stage.all_log_text()
        self.assertNotIn("Content Security Policy", text)
        token = self.stage.companions(1)["sidecar"]["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"]
        self.assertNotIn(token, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
