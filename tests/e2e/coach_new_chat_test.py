#!/usr/bin/env python3
"""New chats in the real window: "New chat", the first message typed and sent with Enter, and its reply
streamed to the end, five times in a row; then a stop while a follow-up waits in the queue, which stays
queued and unsent.

usage: coach_new_chat_test.py <mirelo-zandit-desktop>
"""

import time
import unittest

import coach_driving as coach
import mz_e2e as e2e

e2e.program_path()  # takes the program off the command line before unittest reads it
ROUNDS = 5
FOLLOW_UP = "And what about my flicks?"


def reply_of(n):
    return "Round %d: **steady** tracking." % n


def streamed(text, final=None):
    """A run that thinks, then streams `text` in two pieces and ends."""
    script = {"interval_ms": 250, "steps": [
        {"event": "activity", "data": {"event": {"type": "tool", "code": "started", "payload": {
            "tool_call_id": "c1", "command_name": "analysis.get", "state": "started"}}}},
        {"event": "partial", "data": {"text": text[:10]}},
        {"event": "partial", "data": {"text": text}},
        {"event": "done", "data": {}},
    ]}
    if final:
        script["final"] = final
    return script


class CoachNewChat(e2e.StagedTest):
    stage_name = "coach-new-chat"

    @classmethod
    def _run(cls, stage):
        driver = coach.start_driven(stage)
        sidecar = stage.companions(60)["sidecar"]
        cls.ready = driver.execute_async(coach.WAIT_FOR_COMPOSER, [None], timeout=120)
        cls.rounds = []
        for n in range(1, ROUNDS + 1):
            coach.control(sidecar, "set", {"coach_run_scripts": [streamed(reply_of(n))]})
            driver.click(driver.find("button.task7-session-rail__new"))
            drafted = driver.execute_async(coach.WAIT_FOR_COMPOSER, ["draft"], timeout=120)
            driver.send_keys(driver.find("textarea.task6-composer__input"), "Question %d\ue007" % n)
            started = time.monotonic()
            reply = driver.execute_async(coach.WAIT_FOR_REPLY, ["Round %d:" % n], timeout=120)
            cls.rounds.append({"drafted": drafted, "reply": reply, "seconds": round(time.monotonic() - started, 1)})
            if "timeout" in reply:
                break
        cls.requests_after_rounds = coach.control(sidecar, "requests", {})["requests"]
        try:
            cls.stop = cls._stop_with_a_queued_follow_up(driver, sidecar)
        except Exception as error:  # reported by its own test; the rounds' findings still count
            cls.stop = {"error": str(error)}
        cls.requests = coach.control(sidecar, "requests", {})["requests"]
        driver.end()

    @classmethod
    def _stop_with_a_queued_follow_up(cls, driver, sidecar):
        # A long run the stop ends; the sidecar answers the stop with a stop-requested event first.
        long_run = {"interval_ms": 400, "stop_ms": 600, "steps": [{"event": "partial", "data": {"text": "Working on it"}}]
                    + [{"event": "activity", "data": {"event": {"type": "status", "code": "still_thinking"}}}] * 100
                    + [{"event": "done", "data": {}}],
                    "final": {"status": "stopped", "stopped": True}}
        coach.control(sidecar, "set", {"coach_run_scripts": [long_run, streamed("Not to be sent")]})
        driver.click(driver.find("button.task7-session-rail__new"))
        driver.execute_async(coach.WAIT_FOR_COMPOSER, ["draft"], timeout=120)
        box = driver.find("textarea.task6-composer__input")
        driver.send_keys(box, "A long question\ue007")
        out = {"active": driver.execute_async(coach.WAIT_FOR, ['.task6-send[data-kind="stop"]'], timeout=120)}
        driver.send_keys(driver.find("textarea.task6-composer__input"), FOLLOW_UP + "\ue007")
        out["queued"] = driver.execute_async(coach.WAIT_FOR, [".task6-queue li"], timeout=120)
        # At once, while the "queued" notice shows: the user's click must land on Stop.
        driver.click(driver.find('.task6-send[data-kind="stop"]'))
        out["stopped"] = driver.execute_async(coach.WAIT_FOR, ['.task6-send[data-kind="send"]'], timeout=120)
        # Long enough for a wrongly sent follow-up to have gone out.
        time.sleep(3)
        out["after"] = driver.execute("""return {
          queue: Array.from(document.querySelectorAll('.task6-queue li')).map((li) => li.textContent),
          streaming: !!document.querySelector('article[data-streaming="true"]'),
          action: document.querySelector('.task6-send').dataset.kind,
        };""")
        return out

    def test_each_new_chat_gets_its_first_reply(self):
        self.assertTrue(self.ready)
        self.assertEqual(len(self.rounds), ROUNDS, self.rounds[-1])
        for n, r in enumerate(self.rounds, 1):
            with self.subTest(round=n):
                self.assertTrue(r["drafted"])
                self.assertNotIn("timeout", r["reply"], r["reply"])
                self.assertIn("Round %d: steady tracking." % n, r["reply"]["text"])
                self.assertEqual(r["reply"]["bold"], ["steady"])
                self.assertRegex(r["reply"]["url"], r"sessionId=\d+")
        print("new chat rounds, seconds to the reply:", [r["seconds"] for r in self.rounds])

    def test_each_first_message_went_to_its_own_new_session_and_was_followed(self):
        posts = [r for r in self.requests_after_rounds if r["method"] == "POST" and r["path"] == "/v1/agent-runs"]
        self.assertEqual([p["body"]["content"] for p in posts], ["Question %d" % n for n in range(1, ROUNDS + 1)])
        self.assertEqual(len({p["body"]["session_id"] for p in posts}), ROUNDS)
        created = [r for r in self.requests_after_rounds if r["method"] == "POST" and r["path"] == "/v1/sessions"]
        self.assertEqual(len(created), ROUNDS)
        # Each run is followed: its stream opened, or the run read while polling.
        refs = {}
        for r in self.requests_after_rounds:
            if r["method"] == "GET" and r["path"].startswith("/v1/agent-runs/"):
                ref = r["path"].split("/")[3].split("?")[0]
                refs.setdefault(ref, []).append("stream" if "/stream?" in r["path"] else "read")
        self.assertEqual(len(refs), ROUNDS, refs)
        self.assertTrue(all("stream" in kinds for kinds in refs.values()), refs)

    def test_a_stop_keeps_the_queued_follow_up_unsent(self):
        self.assertNotIn("error", self.stop)
        for step in ("active", "queued", "stopped"):
            self.assertNotIn("timeout", self.stop[step], (step, self.stop[step]))
        self.assertIn(FOLLOW_UP, self.stop["queued"]["text"])
        self.assertEqual(len(self.stop["after"]["queue"]), 1, self.stop["after"])
        self.assertIn(FOLLOW_UP, self.stop["after"]["queue"][0])
        self.assertFalse(self.stop["after"]["streaming"])
        posts = [r["body"]["content"] for r in self.requests if r["method"] == "POST" and r["path"] == "/v1/agent-runs"]
        self.assertEqual(posts[ROUNDS:], ["A long question"])
        stops = [r for r in self.requests if r["method"] == "POST" and r["path"].endswith("/stop")]
        self.assertEqual(len(stops), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
