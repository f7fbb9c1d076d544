"""Coach conversation endpoints of the stand-in sidecar: scripted runs that play out over time.

A run created while data["coach_run_scripts"] (set with /__control/set) holds scripts takes the first one;
otherwise the route table's default run is used. A script:

  steps        [{event: "partial"|"activity"|"done", data, after_ms}], played in order; after_ms (default
               interval_ms) counts from the previous step. "activity" events without a sequence get the
               next one. The run record follows the same clock, so polling sees what the stream sends.
  interval_ms  default spacing of the steps (300)
  status       the status while the steps play ("running"; "queued" for a run not yet started)
  final        {status, error, stopped, interrupted}: what "done" turns the run into (default
               succeeded); a succeeded or stopped run stores the reply text as an assistant message
  hold         true: "done" waits until the run ref (or "*") is in data["coach_release"]
  stop_ms      a stop request answers the run still running with a "run_stop_requested" event and
               stops it this many ms later (default: stopped at once)

Sessions set with /__control/set may key "messages" and "coach_session_extras" ({analysis_session_ids,
analysis_refs, deep_read_analysis_session_ids}) by session id as text. Every run records the user's
message in its session. A stream that never opens, failed polls and 404/409 answers are made with
/__control/script (delay_ms keeps a stream request from answering at all).
"""

import importlib
import json
import re
import threading
import time

ID = r"([^/]+)"

# Requests run under the store's lock, but a stream plays out after its request has returned: both sides
# advance runs under this one.
_advance = threading.RLock()


def base():
    return importlib.import_module("api_routes")


def messages_of(data, sid):
    table = data.setdefault("messages", {})
    for key in (sid, str(sid)):
        if key in table:
            return table[key]
    table[sid] = []
    return table[sid]


def extras_of(data, sid):
    table = data.get("coach_session_extras") or {}
    return table.get(sid) or table.get(str(sid))


def now_ms():
    return time.monotonic() * 1000.0


# ---------------------------------------------------------------------------------------------------------
# scripted runs

def schedule(script, start):
    at = start
    out = []
    for step in script.get("steps", []):
        at += float(step.get("after_ms", script.get("interval_ms", 300)))
        out.append(at)
    return out


def released(data, run):
    names = data.get("coach_release") or []
    return run["run_ref"] in names or "*" in names


def finish(data, run):
    final = run["_script"].get("final") or {}
    status = final.get("status", "succeeded")
    run["status"] = status
    run["error"] = final.get("error")
    if status in ("succeeded", "stopped") and run.get("partial_text"):
        store_reply(data, run, stopped=status == "stopped" or final.get("stopped", False), interrupted=final.get("interrupted", False))


def store_reply(data, run, stopped=False, interrupted=False):
    if run.get("_stored"):
        return
    run["_stored"] = True
    msgs = messages_of(data, run["session_id"])
    msgs.append({"id": base().new_id(data), "role": "assistant", "content": run.get("partial_text", ""),
                 "created_at": base().now_iso(), "presentation": run.get("partial_presentation"),
                 "interrupted": interrupted, "stopped": stopped})


def apply_step(data, run, step):
    kind = step.get("event")
    payload = step.get("data") or {}
    if kind == "partial":
        if isinstance(payload.get("text"), str):
            run["partial_text"] = payload["text"]
        if payload.get("presentation") is not None:
            run["partial_presentation"] = payload["presentation"]
    elif kind == "activity":
        event = payload.get("event") or {}
        run["events"].append(event)
        run["latest_sequence"] = event["sequence"]
        if event.get("phase"):
            run["phase"] = event["phase"]
    elif kind == "done":
        finish(data, run)


def advance(data, run):
    """Applies every step that is due; the stop of a stopping run too."""
    script = run.get("_script")
    if script is None:
        return
    with _advance:
        advance_locked(data, run, script)


def advance_locked(data, run, script):
    clock = now_ms()
    if run.get("_stop_at") is not None and clock >= run["_stop_at"] and run["status"] in ("queued", "running"):
        run["status"] = "stopped"
        if run.get("partial_text"):
            store_reply(data, run, stopped=True)
    while run["_next"] < len(run["_steps"]) and run["status"] in ("queued", "running"):
        step = run["_steps"][run["_next"]]
        if run["_times"][run["_next"]] > clock:
            break
        if step.get("event") == "done" and script.get("hold") and not released(data, run):
            break
        if run["_next"] == 0 and run["status"] == "queued":
            run["status"] = "running"
        apply_step(data, run, step)
        run["_next"] += 1


def numbered(script, first_sequence):
    seq = first_sequence
    steps = []
    for step in script.get("steps", []):
        step = json.loads(json.dumps(step))
        if step.get("event") == "activity":
            event = step.setdefault("data", {}).setdefault("event", {})
            if "sequence" not in event:
                seq += 1
                event["sequence"] = seq
            else:
                seq = max(seq, event["sequence"])
            event.setdefault("created_at", base().now_iso())
            event.setdefault("event_ref", "evt:%d" % event["sequence"])
            event.setdefault("payload", {})
        steps.append(step)
    return steps


def public(run):
    return {k: v for k, v in run.items() if not k.startswith("_")}


def record_user_message(data, sid, content):
    messages_of(data, sid).append({"id": base().new_id(data), "role": "user", "content": content, "created_at": base().now_iso(),
                                   "presentation": None, "interrupted": False, "stopped": False})


def run_create(c):
    scripts = c.data.get("coach_run_scripts") or []
    if not scripts:
        status, run = base().sc_run_create(c)
        record_user_message(c.data, run["session_id"], c.json.get("content", ""))
        return status, run
    script = scripts.pop(0)
    body = c.json
    if body.get("schema_version") != "coach_agent_run_request.v1" or not isinstance(body.get("content"), str):
        raise base().error(422, "invalid_request", "Unsupported run request")
    sid = body.get("session_id")
    if sid is None:
        raise base().error(422, "invalid_request", "session_id is required")
    base().sc_session_or_404(c, sid)
    record_user_message(c.data, sid, body["content"])
    ref = "agent_run:%d" % base().new_id(c.data)
    steps = numbered(script, 0)
    run = {
        "run_ref": ref, "session_id": sid, "status": script.get("status", "running"), "created_at": base().now_iso(),
        "phase": "thinking", "latest_sequence": 0, "partial_text": "", "partial_presentation": None, "error": None,
        "analysis_refs": [r for r in body.get("context_refs", []) if isinstance(r, str)] + list(script.get("analysis_refs", [])),
        "deep_read_analysis_refs": [], "events": [],
        "_script": script, "_steps": steps, "_times": schedule(script, now_ms()), "_next": 0, "_stop_at": None, "_stored": False,
    }
    c.data["runs"][ref] = run
    return 201, public(run)


def run_or_404(c):
    return base().sc_run_or_404(c)


def run_get(c):
    run = run_or_404(c)
    if "_script" not in run:
        return base().sc_run_get(c)
    advance(c.data, run)
    out = public(run)
    since = c.query.get("events_since", [None])[0]
    if since is not None and re.fullmatch(r"\d+", since):
        out["events"] = [e for e in run["events"] if e["sequence"] > int(since)]
    return 200, out


def run_stop(c):
    run = run_or_404(c)
    if "_script" not in run:
        return base().sc_run_stop(c)
    advance(c.data, run)
    if run["status"] in ("queued", "running") and run["_stop_at"] is None:
        seq = run["latest_sequence"] + 1
        run["events"].append(base().run_event(seq, "status", code="run_stop_requested"))
        run["latest_sequence"] = seq
        delay = run["_script"].get("stop_ms")
        run["_stop_at"] = now_ms() + float(delay or 0)
        advance(c.data, run)
    return 200, public(run)


def run_retry(c):
    run = run_or_404(c)
    if "_script" not in run:
        return base().sc_run_retry(c)
    advance(c.data, run)
    if run["status"] not in ("failed", "stopped"):
        raise base().error(409, "invalid_status", "Only failed runs can be retried", {"status": run["status"]})
    scripts = c.data.get("coach_run_scripts") or []
    script = scripts.pop(0) if scripts else {"steps": [{"event": "partial", "data": {"text": run.get("partial_text") or "…"}}, {"event": "done"}]}
    run.update(status=script.get("status", "running"), error=None, _script=script, _steps=numbered(script, run["latest_sequence"]),
               _times=schedule(script, now_ms()), _next=0, _stop_at=None, _stored=False)
    return 200, public(run)


def run_stream(c):
    run = run_or_404(c)
    if "_script" not in run:
        answer = base().sc_run_stream(c)
        store_reply(c.data, run)
        return answer
    data = c.data

    def chunks():
        sent = 0
        while True:
            with _advance:
                advance(data, run)
                due = run["_next"]
                steps = run["_steps"][sent:due]
                ended = run["status"] not in ("queued", "running")
            for step in steps:
                yield "event: %s\ndata: %s\n\n" % (step["event"], json.dumps(step.get("data", {})))
            sent = due
            if ended:
                if not steps or steps[-1].get("event") != "done":
                    yield "event: done\ndata: {}\n\n"
                return
            time.sleep(0.02)

    return 200, chunks(), {"Content-Type": "text/event-stream", "Cache-Control": "no-cache"}


def session_read(c):
    sid = base().int_id(c.args[0])
    base().sc_session_or_404(c, sid)
    extras = extras_of(c.data, sid)
    out = {"id": sid, "messages": messages_of(c.data, sid), "analysis_session_ids": [1],
           "analysis_refs": [{"id": 1, "attached_at": base().now_iso(-300)}], "deep_read_analysis_session_ids": []}
    if extras:
        out.update(extras)
    return 200, out


SIDECAR_ROUTES = [
    ("GET", r"/v1/sessions/%s" % ID, session_read),
    ("POST", r"/v1/agent-runs", run_create),
    ("GET", r"/v1/agent-runs/%s" % ID, run_get),
    ("POST", r"/v1/agent-runs/%s/stop" % ID, run_stop),
    ("POST", r"/v1/agent-runs/%s/retry" % ID, run_retry),
    ("GET", r"/v1/agent-runs/%s/stream" % ID, run_stream),
]


def seed(role, data):
    """Sessions listed with a preview hold that exchange, so they open as conversations, not the home."""
    if role != "sidecar":
        return
    for s in data.get("coach_sessions", []):
        preview = s.get("last_message_preview")
        if preview and s["id"] not in data["messages"]:
            data["messages"][s["id"]] = [
                {"id": 100 + 2 * s["id"], "role": "user", "content": s["title"], "created_at": s["created_at"],
                 "presentation": None, "interrupted": False, "stopped": False},
                {"id": 101 + 2 * s["id"], "role": "assistant", "content": preview, "created_at": s["updated_at"],
                 "presentation": None, "interrupted": False, "stopped": False},
            ]
