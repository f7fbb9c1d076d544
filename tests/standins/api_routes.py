"""HTTP endpoints of the stand-in companion programs (tests/standins/companion.py).

companion.py owns the process side (readiness lines, stdin watching, failure modes) and hands every
HTTP request to handle() below, so the endpoints can grow without touching the launcher.

Contract
--------
handle(role, method, path, headers, body, state) -> (status, headers, body)

  role     "runtime" (the local analysis runtime) or "sidecar" (the coach sidecar).
  method   the request method in upper case ("GET", "POST", "OPTIONS", ...).
  path     the request target as sent, query string included ("/v1/agent-runs/7/stream?desktop_token=...").
  headers  dict of request headers, names lower-cased ("x-mirelo-zandit-desktop-token" -> value).
  body     the request body as bytes (b"" when there is none).
  state    one dict per process, shared by every request; companion.py fills these keys before serving:
             "role"          same as role
             "token"         MIRELO_ZANDIT_DESKTOP_TOKEN ("" when unset)
             "cors_origins"  list of allowed origins (CORS_ORIGINS split on ","; empty for the sidecar)
             "data_root"     DATA_ROOT ("" when unset)
             "resource_root" MIRELO_ZANDIT_RESOURCE_ROOT ("" when unset)
             "env"           a copy of the process environment (dict)
             "lock"          a threading.Lock; requests run on several threads, take it around shared data
           Route code may keep its own data in state under keys of its own.

  Returns  status:  int HTTP status.
           headers: dict (or list of (name, value) pairs) of response headers; companion.py adds
                    Content-Length when body is bytes, and nothing else.
           body:    bytes or str (sent whole), or an iterable of bytes/str chunks, which is streamed:
                    each chunk is written and flushed at once (server-sent events) and the
                    connection is closed after the last chunk.

  handle() must not raise; companion.py answers 500 if it does.

Authentication: every request except OPTIONS preflights and GET /health must carry the desktop token,
in the header X-Mirelo-Zandit-Desktop-Token or, for event streams, the query key desktop_token.

Endpoints: every endpoint the web UI calls (the local runtime under /api/, the coach sidecar under /v1/
and /coach/), answering plausible data kept per process; ids in paths are positive integers, unknown
records answer 404 with a coded detail.

CORS: origins in state["cors_origins"], in MZ_STANDIN_CORS_ORIGINS (comma-separated, from the process
environment) and the desktop app's own origins are answered with Access-Control-Allow-Origin.

Test control (token required, any method; JSON body):
  /__control/script    {method, path | path_regex, status, body, headers, delay_ms, times}
                       answers matching requests with the scripted reply (times: -1 = always,
                       default 1; delay_ms before answering); scripts are tried newest first
  /__control/reset     drops scripts, the request log and all data changes
  /__control/requests  answers {"requests": [{method, path, headers, body}]} (the log, oldest first)
  /__control/set       {name: value}: replaces a data collection ("coach_sessions", "product_state",
                       "analysis_sessions", "kovaak_runs", "profiles", "member", ...)
  /__control/stream    {run_ref, events: [{event, data}], interval_ms}: what the run's event
                       stream sends (default: two partials, one activity, done)

Environment: MZ_STANDIN_PRODUCT_STATE (JSON) replaces the runtime's product state from the first request
on, for tests of a program that starts the stand-ins itself (e.g. "{}" for a runtime that knows nothing yet).
"""

import copy
import importlib
import pathlib
import datetime
import json
import os
import re
import threading
import time
import urllib.parse

TOKEN_HEADER = "x-mirelo-zandit-desktop-token"
ALLOWED_HEADERS = "Content-Type, X-User-Id, X-Mirelo-Zandit-Desktop-Token, X-Locale"
ALLOWED_METHODS = "GET, POST, PUT, PATCH, DELETE, OPTIONS"
APP_ORIGINS = ("mirelo-zandit://localhost", "http://mirelo-zandit.localhost")


# ---------------------------------------------------------------------------------------------------------
# plumbing

def allowed_origins(state):
    origins = list(state.get("cors_origins", []))
    extra = (state.get("env") or {}).get("MZ_STANDIN_CORS_ORIGINS", "")
    origins += [o.strip() for o in extra.split(",") if o.strip()]
    origins += list(APP_ORIGINS)
    return origins


def cors_headers(headers, state):
    origin = headers.get("origin")
    if origin and origin in allowed_origins(state):
        return {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Headers": ALLOWED_HEADERS,
            "Access-Control-Allow-Methods": ALLOWED_METHODS,
            "Access-Control-Max-Age": "600",
            "Vary": "Origin",
        }
    return {}


def json_response(status, value, extra_headers):
    out = {"Content-Type": "application/json"}
    out.update(extra_headers)
    return status, out, json.dumps(value).encode("utf-8")


def request_token(path, headers):
    token = headers.get(TOKEN_HEADER)
    if token is not None:
        return token
    query = urllib.parse.urlsplit(path).query
    values = urllib.parse.parse_qs(query).get("desktop_token")
    return values[0] if values else None


class Reply(Exception):
    """Raised by a route to answer at once (errors)."""

    def __init__(self, status, value):
        super().__init__(status)
        self.status = status
        self.value = value


def error(status, code, message, args=None):
    detail = {"code": code, "message": message}
    if args:
        detail["args"] = args
    return Reply(status, {"detail": detail})


def now_iso(offset_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def int_id(text):
    if not re.fullmatch(r"[1-9][0-9]{0,15}", text or ""):
        raise error(404, "not_found", "Not found")
    return int(text)


# ---------------------------------------------------------------------------------------------------------
# data

DAY = 86400


def default_data(role):
    d = {"next_id": 1000, "scripts": [], "requests": [], "streams": {}}
    if role == "runtime":
        d.update(runtime_data())
    else:
        d.update(sidecar_data())
    for mod in SCREENS:
        if hasattr(mod, "seed"):
            mod.seed(role, d)
    product_state = os.environ.get("MZ_STANDIN_PRODUCT_STATE")
    if role == "runtime" and product_state:
        d["product_state"] = json.loads(product_state)
    return d


def analysis_result(sid, scenario):
    return {
        "schema_version": "analysis_result.v2",
        "completed_at": now_iso(-3600),
        "input_snapshot": {
            "scenario": scenario,
            "scenario_resolution": {"claim_ceiling": "family_specific", "family_analyzer_dispatch": "allowed"},
        },
        "deterministic": {
            "support_status": "supported",
            "timeline": [
                {"frame": 120, "time_s": 2.0, "relative_ms": 2000, "type": "kill", "label": "Kill"},
                {"frame": 300, "time_s": 5.0, "relative_ms": 5000, "type": "miss", "label": "Miss"},
                {"frame": 420, "time_s": 7.0, "relative_ms": 7000, "type": "corrective", "label": "Correction"},
            ],
        },
        "evidence": {"sources": {"stats": "attached", "video": "attached", "raw": "attached"}},
    }


def runtime_data():
    scenarios = ["1w4ts Reload", "Pasu Voltaic Easy", "Air Angelic 4 Voltaic"]
    sessions = []
    records = {}
    for i, scenario in enumerate(scenarios):
        sid = i + 1
        created = now_iso(-(i + 1) * 7200)
        summary = {
            "id": sid, "status": "done", "scenario": scenario, "kovaak_run_id": 10 + sid,
            "created_at": created, "started_at": created, "training_at": now_iso(-(i + 1) * 7200 - 300),
            "finished_at": now_iso(-(i + 1) * 7200 + 45), "analysis_completed_at": now_iso(-(i + 1) * 7200 + 45),
            "input_mode": "telemetry_multimodal",
            "analysis_type": ["dynamic_clicking", "continuous_tracking", "target_switching"][i],
            "summary_label": scenario, "analysis_ref": "analysis:%d" % sid,
        }
        sessions.append(summary)
        record = {k: summary[k] for k in ("id", "status", "kovaak_run_id", "created_at", "finished_at", "training_at", "analysis_completed_at")}
        record["history"] = {"scenario": scenario, "training_at": summary["training_at"], "visual_replay": {"kind": "seekable_mp4", "reason": None}}
        record["result"] = analysis_result(sid, scenario)
        records[sid] = record
    runs = []
    for i, scenario in enumerate(scenarios):
        rid = 11 + i
        runs.append({
            "id": rid, "run_ref": "run:%d" % rid, "scenario": scenario, "created_at": now_iso(-(i + 1) * 7300),
            "training_at": now_iso(-(i + 1) * 7300), "readiness_state": "analyzed", "finalization_state": "finalized",
            "finalization_error": None, "limitations": [], "analysis_count": 1, "score": 812.5 + i * 40,
            "supported_input_modes": ["input_native", "multimodal"], "stats_calibration": {"cm_per_360": 34.6, "fov": 103},
            "video_artifact_ref": "video:%d" % rid, "trace_quality": {"state": "attached"},
            "video_size_bytes": 48_000_000, "raw_size_bytes": 1_200_000, "video_error": None, "trace_error": None,
        })
    runs.append({
        "id": 14, "run_ref": "run:14", "scenario": "VT Bounceshot", "created_at": now_iso(-60), "training_at": now_iso(-60),
        "readiness_state": "pending_analysis", "finalization_state": "finalizing", "finalization_error": "trace_waiting_snapshot",
        "limitations": ["video_missing"], "analysis_count": 0, "score": None, "supported_input_modes": [],
        "stats_calibration": None, "video_artifact_ref": None, "trace_quality": {"state": "pending"},
        "video_size_bytes": None, "raw_size_bytes": None, "video_error": "video_waiting_artifact", "trace_error": "trace_waiting_snapshot",
    })
    return {
        "product_state": {"availability": "available", "onboarding_completed": True},
        "capture_status": {
            "availability": "available", "error": None, "capture_enabled": True, "platform_supported": True,
            "raw_input_permission": "granted", "kovaak_process_present": False, "runtime_health": "healthy",
            "telemetry_capture": {"restart_exhausted": False, "run_cuts_in_flight": 0},
        },
        "analysis_sessions": sessions,
        "analysis_records": records,
        "kovaak_runs": runs,
        "directories": {
            "stats": {"path": "/home/player/.steam/steam/steamapps/common/FPSAimTrainer/FPSAimTrainer/stats", "matching_files": "found", "matching_file_count": 128, "source": "steam_library"},
            "performance": {"path": None, "matching_files": "no_matching_files", "matching_file_count": 0, "source": "default"},
            "watcher_status": "watching", "activation": "active",
        },
        "external_telemetry": {"activation": "active"},
        "kovaak_connection": {"connected": False},
        "kovaak_scores": {"availability": "available", "observed_at": now_iso(-DAY)},
        "storage": {
            "categories": {"analysis_artifacts_bytes": 52_428_800, "run_video_bytes": 1_932_735_283, "run_raw_bytes": 36_700_160,
                           "incomplete_recovery_bytes": 104_857_600, "orphan_quarantine_bytes": 0},
        },
        "incomplete": [{"item_ref": "incomplete/2026-12-13T20-14-05Z", "size_bytes": 104_857_600, "created_at": now_iso(-DAY),
                        "reason": "interrupted_finalization", "removable": True,
                        "impact": {"message": "Removes 100 MB of footage from an interrupted run."}}],
        "cleanup": {"enabled": False, "limit_bytes": 10 * 1073741824, "last_run": None},
        "calibration": {"configured": True, "values": {"cm_per_360": 34.6, "fov": 103}},
        "knowledge": {"active": "official", "packs": [
            {"pack_id": "community-tracking", "display_name": "Community tracking notes", "valid": True,
             "installed_at": now_iso(-5 * DAY), "has_mapping": True, "author": "Tracking Guild", "pack_version": "2.1.0"},
        ]},
        "current_training": {"schema_version": "current_training.v1", "availability": "available", "reason": None, "items": [
            {"display_name": "Pasu Voltaic Easy", "status": "active", "practice_condition": "Smooth tracking, no overshoot",
             "dose_guardrail": "3 runs", "retest": "After 5 days", "scenario_availability": "available"},
            {"display_name": "1w4ts Reload", "status": "planned", "practice_condition": "Click timing",
             "dose_guardrail": "2 runs", "retest": "Weekly", "scenario_availability": "available"},
        ]},
    }


def coach_session(sid, title, kind, age_seconds, preview, pending=False):
    return {
        "id": sid, "kind": kind, "title": title, "summary": None, "last_message_preview": preview,
        "created_at": now_iso(-age_seconds - 600), "updated_at": now_iso(-age_seconds), "status": "active",
        "archived": False, "deleted_at": None, "title_pending": pending,
    }


def sidecar_data():
    sessions = [
        coach_session(1, "Coach", "primary", 120, "Your tracking looks steadier today."),
        coach_session(2, "Voltaic tracking review", "conversation", 1800, "Let's look at your overshoot."),
        coach_session(3, "新对话", "conversation", 3600, None),
        coach_session(4, "Reload clicking plan", "conversation", DAY + 3600, "Three runs a day for a week."),
        coach_session(5, "Sensitivity questions", "conversation", 3 * DAY, "34 cm/360 is a good start."),
        coach_session(6, "Warm-up routine", "conversation", 20 * DAY, "Start with large targets."),
    ]
    catalog = {"schema_version": "coach_provider_catalog.v1", "providers": [
        {"provider_id": "mirelo-zandit-relay", "provider_name": "Mirelo Zandit", "base_url": "https://relay.mirelozandit.invalid/v1",
         "auth_modes": ["member"], "models": [
            {"model_id": "deepseek-v4.1-flash", "model_name": "DeepSeek V4.1 Flash", "reasoning": False, "reasoning_efforts": [], "context_window": 128000, "max_tokens": 8192}]},
        {"provider_id": "openai", "provider_name": "OpenAI", "base_url": "https://api.openai.com/v1", "auth_modes": ["api_key", "oauth"], "models": [
            {"model_id": "gpt-5.1", "model_name": "GPT-5.1", "reasoning": True, "reasoning_efforts": ["low", "medium", "high"], "context_window": 400000, "max_tokens": 128000},
            {"model_id": "gpt-5.1-mini", "model_name": "GPT-5.1 mini", "reasoning": True, "reasoning_efforts": ["low", "medium"], "context_window": 400000, "max_tokens": 64000}]},
        {"provider_id": "anthropic", "provider_name": "Anthropic", "base_url": "https://api.anthropic.com", "auth_modes": ["api_key"], "models": [
            {"model_id": "claude-sonnet-5", "model_name": "Claude Sonnet 5", "reasoning": True, "reasoning_efforts": ["low", "high"], "context_window": 200000, "max_tokens": 64000}]},
    ]}
    profiles = [{
        "id": 1, "name": "OpenAI", "kind": "builtin", "provider_id": "openai", "base_url": None, "model_id": "gpt-5.1",
        "reasoning_effort": "medium", "context_window": 400000, "max_tokens": 128000, "is_default": True, "configured": True,
        "credential_configured": True, "has_api_key": True, "status": "ready", "discovered_models": [],
    }]
    return {
        "coach_sessions": sessions,
        "messages": {1: [
            {"id": 1, "role": "assistant", "content": "Welcome back! Want to look at your latest run?", "created_at": now_iso(-200),
             "presentation": None, "interrupted": False, "stopped": False},
            {"id": 2, "role": "user", "content": "Yes, the Voltaic one.", "created_at": now_iso(-150), "presentation": None,
             "interrupted": False, "stopped": False},
        ]},
        "intro": {"created": True, "has_messages": True, "session_id": 1},
        "runs": {},
        "catalog": catalog,
        "profiles": profiles,
        "provider_status": {"status": "ready", "profile_id": 1},
        "api_keys": {1: "sk-standin-0000"},
        "auth_operations": {},
        "member": {"logged_in": False, "ok": True, "me": None},
        "member_login": {"pending": False},
        "usage": {"month": {"key": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m"), "count": 42,
                            "input_tokens": 812_340, "output_tokens": 96_120, "cache_read_tokens": 402_000},
                  "records": [{"timestamp": now_iso(-i * 3600), "session_id": 1 + i % 3, "session_title": "Coach",
                               "model": "gpt-5.1", "usage": {"input": 12_000 + i, "output": 1_400, "cache_read": 6_000}} for i in range(60)]},
    }


_init_lock = threading.Lock()


def store(state):
    with _init_lock:
        if "mz" not in state:
            state["mz"] = default_data(state.get("role", "runtime"))
            state["mz_lock"] = threading.RLock()
        return state["mz"], state["mz_lock"]


def new_id(data):
    data["next_id"] += 1
    return data["next_id"]


# ---------------------------------------------------------------------------------------------------------
# local analysis runtime

def find(items, key, value):
    for item in items:
        if item.get(key) == value:
            return item
    return None


def rt_product_state(c):
    return 200, c.data["product_state"]


def rt_onboarding(c):
    if c.json.get("completed") is not True:
        raise error(422, "invalid_request", "completed must be true")
    c.data["product_state"]["onboarding_completed"] = True
    return 200, c.data["product_state"]


def rt_sessions(c):
    return 200, {"sessions": c.data["analysis_sessions"]}


def rt_session(c):
    record = c.data["analysis_records"].get(int_id(c.args[0]))
    if record is None:
        raise error(404, "session.not_found", "Analysis session not found")
    return 200, record


def rt_evidence(c):
    sid = int_id(c.args[0])
    if sid not in c.data["analysis_records"]:
        raise error(404, "session.not_found", "Analysis session not found")
    return 200, {
        "schema_version": "frontend_evidence_segments.v1", "analysis_ref": "analysis:%d" % sid,
        "video_availability": "available", "video_route": "/api/sessions/%d/video" % sid, "canonical_window_start_ms": 0,
        "segments": [
            {"segment_id": "seg-1", "segment_kind": "worst", "playback": {"availability": "available", "relative_start_ms": 1500, "relative_end_ms": 3200}},
            {"segment_id": "seg-2", "segment_kind": "typical", "playback": {"availability": "available", "relative_start_ms": 4800, "relative_end_ms": 6100}},
        ],
    }


FAKE_MP4 = bytes.fromhex("0000001c667479706d703432000000006d7034326973366d0000000866726565")


def rt_video(c):
    if int_id(c.args[0]) not in c.data["analysis_records"]:
        raise error(404, "evidence.unavailable", "Video not available")
    return 200, FAKE_MP4, {"Content-Type": "video/mp4"}


def rt_runs(c):
    return 200, {"runs": c.data["kovaak_runs"]}


def rt_run_delete(c):
    rid = int_id(c.args[0])
    if not find(c.data["kovaak_runs"], "id", rid):
        raise error(404, "kovaak.run_not_found", "Run not found")
    c.data["kovaak_runs"] = [r for r in c.data["kovaak_runs"] if r["id"] != rid]
    return 204, None


def rt_run_evidence(c):
    run = find(c.data["kovaak_runs"], "id", int_id(c.args[0]))
    if not run:
        raise error(404, "kovaak.run_not_found", "Run not found")
    if c.args[1] == "video":
        run.update(video_artifact_ref=None, video_size_bytes=None, video_error="removed_by_user")
    elif c.args[1] == "raw":
        run.update(trace_quality={"state": "removed"}, raw_size_bytes=None, trace_error="removed_by_user")
    else:
        raise error(422, "invalid_request", "Unknown evidence kind")
    return 204, None


def rt_directories(c):
    return 200, c.data["directories"]


def rt_directories_save(c):
    stats, perf = c.json.get("stats_dir"), c.json.get("performance_dir")
    if not isinstance(stats, str) or not isinstance(perf, str) or not stats or not perf:
        raise error(422, "invalid_request", "Both folders are required")
    d = c.data["directories"]
    d["stats"].update(path=stats, matching_files="found", matching_file_count=12, source="manual")
    d["performance"].update(path=perf, matching_files="found", matching_file_count=12, source="manual")
    d["activation"] = "active"
    return 200, d


def rt_simple(key):
    return lambda c: (200, c.data[key])


def rt_connection_save(c):
    if c.json.get("identity_consent") is not True or not isinstance(c.json.get("steam_profile"), str):
        raise error(422, "invalid_request", "Steam profile and consent are required")
    c.data["kovaak_connection"] = {"connected": True}
    return 200, c.data["kovaak_connection"]


def rt_connection_delete(c):
    c.data["kovaak_connection"] = {"connected": False}
    return 204, None


def rt_connection_refresh(c):
    c.data["kovaak_scores"]["observed_at"] = now_iso()
    return 200, {"ok": True}


def rt_storage(c):
    s = c.data["storage"]
    return 200, {"categories": s["categories"], "total_bytes": sum(s["categories"].values())}


def rt_incomplete(c):
    return 200, {"items": c.data["incomplete"]}


def rt_incomplete_delete(c):
    ref = urllib.parse.unquote(c.args[0])
    if not find(c.data["incomplete"], "item_ref", ref):
        raise error(404, "storage.reveal_item_unavailable", "Item not found")
    c.data["incomplete"] = [i for i in c.data["incomplete"] if i["item_ref"] != ref]
    return 204, None


def rt_reveal(c):
    kind = c.json.get("kind")
    if kind in ("run_video", "run_raw"):
        if not find(c.data["kovaak_runs"], "id", c.json.get("run_id")):
            raise error(404, "storage.reveal_item_unavailable", "Item not found")
    elif kind == "incomplete_capture":
        if not find(c.data["incomplete"], "item_ref", c.json.get("item_ref")):
            raise error(404, "storage.reveal_item_unavailable", "Item not found")
    else:
        raise error(403, "storage.reveal_forbidden", "Reveal not allowed")
    return 204, None


def rt_cleanup_save(c):
    limit = c.json.get("limit_bytes")
    if not isinstance(c.json.get("enabled"), bool) or not isinstance(limit, int) or limit < 1073741824:
        raise error(422, "invalid_request", "Invalid cleanup settings")
    c.data["cleanup"].update(enabled=c.json["enabled"], limit_bytes=limit)
    return 200, c.data["cleanup"]


def rt_calibration_save(c):
    if c.json.get("schema_version") != "calibration_profile_update.v1":
        raise error(422, "invalid_request", "Unsupported schema")
    values = {k: c.json.get(k) if isinstance(c.json.get(k), (int, float)) else None for k in ("cm_per_360", "fov")}
    c.data["calibration"] = {"configured": any(v is not None for v in values.values()), "values": values}
    return 200, c.data["calibration"]


def rt_calibration_delete(c):
    c.data["calibration"] = {"configured": False, "values": {"cm_per_360": None, "fov": None}}
    return 200, c.data["calibration"]


def rt_pack_import(c):
    source = c.json.get("source_path")
    if not isinstance(source, str) or not source.startswith("/"):
        return 422, {"error_code": "pack_source_path_invalid", "details": ["The source path must be absolute."]}
    pack_id = re.sub(r"[^a-z0-9-]+", "-", source.rstrip("/").split("/")[-1].lower()).strip("-") or "pack"
    c.data["knowledge"]["packs"].append({"pack_id": pack_id, "display_name": pack_id, "valid": True, "installed_at": now_iso(),
                                         "has_mapping": False, "author": None, "pack_version": "1.0.0"})
    return 200, {"pack_id": pack_id, "pack_version": "1.0.0", "warnings": []}


def rt_pack_activate(c):
    active = c.json.get("active")
    if active != "official" and not find(c.data["knowledge"]["packs"], "pack_id", active):
        raise error(404, "not_found", "Pack not found")
    c.data["knowledge"]["active"] = active
    return 200, {"warnings": []}


def rt_pack_delete(c):
    pack_id = urllib.parse.unquote(c.args[0])
    k = c.data["knowledge"]
    if not find(k["packs"], "pack_id", pack_id):
        raise error(404, "not_found", "Pack not found")
    k["packs"] = [p for p in k["packs"] if p["pack_id"] != pack_id]
    if k["active"] == pack_id:
        k["active"] = "official"
    return 200, k


def rt_training_delete(c):
    c.data["current_training"] = {"schema_version": "current_training.v1", "availability": "available", "reason": "no_current_plan", "items": []}
    return 204, None


# ---------------------------------------------------------------------------------------------------------
# coach sidecar

def sc_session_or_404(c, sid):
    s = find(c.data["coach_sessions"], "id", sid)
    if s is None or s.get("status") == "deleted":
        raise error(404, "session.not_found", "Session not found")
    return s


def sc_sessions(c):
    visible = [s for s in c.data["coach_sessions"] if s.get("status") != "deleted"]
    return 200, {"sessions": visible}


def sc_session_create(c):
    sid = new_id(c.data)
    title = c.json.get("title") if isinstance(c.json.get("title"), str) and c.json.get("title").strip() else "新对话"
    c.data["coach_sessions"].insert(0, coach_session(sid, title, "conversation", 0, None))
    return 201, {"id": sid}


def sc_session(c):
    sid = int_id(c.args[0])
    sc_session_or_404(c, sid)
    return 200, {"id": sid, "messages": c.data["messages"].get(sid, []), "analysis_session_ids": [1],
                 "analysis_refs": [{"id": 1, "attached_at": now_iso(-300)}], "deep_read_analysis_session_ids": []}


def sc_session_patch(c):
    s = sc_session_or_404(c, int_id(c.args[0]))
    if c.json.get("status") != "archived":
        raise error(422, "invalid_request", "Only archiving is supported")
    s.update(status="archived", archived=True, updated_at=now_iso())
    return 200, s


def sc_session_delete(c):
    s = sc_session_or_404(c, int_id(c.args[0]))
    s.update(status="deleted", deleted_at=now_iso())
    return 204, None


def sc_intro_get(c):
    return 200, c.data["intro"]


def sc_intro_create(c):
    intro = c.data["intro"]
    if not intro.get("created"):
        sid = new_id(c.data)
        c.data["coach_sessions"].insert(0, coach_session(sid, "Welcome", "primary", 0, "Hi! I'm your aim coach."))
        intro.update(created=True, has_messages=True, session_id=sid)
    return 200, {"session_id": intro["session_id"]}


def run_event(seq, etype, **fields):
    e = {"sequence": seq, "type": etype, "code": None, "event_ref": "evt:%d" % seq, "created_at": now_iso(), "message": None,
         "phase": None, "payload": {}}
    e.update(fields)
    return e


def sc_run_create(c):
    body = c.json
    if body.get("schema_version") != "coach_agent_run_request.v1" or not isinstance(body.get("content"), str):
        raise error(422, "invalid_request", "Unsupported run request")
    sid = body.get("session_id")
    if sid is None:
        sid = new_id(c.data)
        c.data["coach_sessions"].insert(0, coach_session(sid, "新对话", "conversation", 0, body["content"][:60], pending=True))
    else:
        sc_session_or_404(c, sid)
    ref = "agent_run:%d" % new_id(c.data)
    run = {
        "run_ref": ref, "session_id": sid, "status": "running", "created_at": now_iso(), "phase": "thinking",
        "latest_sequence": 2, "partial_text": "", "partial_presentation": None, "error": None,
        "analysis_refs": [r for r in body.get("context_refs", []) if isinstance(r, str)], "deep_read_analysis_refs": [],
        "events": [run_event(1, "phase", code="thinking_started", phase="thinking"),
                   run_event(2, "tool", code="started", payload={"command_name": "analysis.get", "state": "started", "tool_call_id": "call-1"})],
    }
    c.data["runs"][ref] = run
    return 201, run


def sc_run_or_404(c):
    ref = urllib.parse.unquote(c.args[0])
    run = c.data["runs"].get(ref)
    if run is None:
        raise error(404, "not_found", "Run not found")
    return run


def sc_run_get(c):
    run = sc_run_or_404(c)
    since = c.query.get("events_since", [None])[0]
    if since is not None and re.fullmatch(r"\d+", since):
        out = dict(run)
        out["events"] = [e for e in run["events"] if e["sequence"] > int(since)]
        return 200, out
    return 200, run


def sc_run_stop(c):
    run = sc_run_or_404(c)
    if run["status"] in ("queued", "running"):
        seq = run["latest_sequence"] + 1
        run["events"].append(run_event(seq, "status", code="run_stop_requested"))
        run.update(status="stopped", latest_sequence=seq)
    return 200, run


def sc_run_retry(c):
    run = sc_run_or_404(c)
    if run["status"] not in ("failed", "stopped"):
        raise error(409, "invalid_status", "Only failed runs can be retried", {"status": run["status"]})
    run.update(status="running", error=None)
    return 200, run


def sc_run_stream(c):
    run = sc_run_or_404(c)
    script = c.data["streams"].get(run["run_ref"])
    if script is None:
        script = {"interval_ms": 50, "events": [
            {"event": "activity", "data": {"event": run_event(run["latest_sequence"] + 1, "tool", code="succeeded", payload={
                "command_name": "analysis.get", "state": "succeeded", "tool_call_id": "call-1", "duration_ms": 900})}},
            {"event": "partial", "data": {"text": "Your tracking ", "thinking_text": "", "presentation": None}},
            {"event": "activity", "data": {"event": run_event(run["latest_sequence"] + 2, "text", message="writing")}},
            {"event": "partial", "data": {"text": "Your tracking looks steadier today.", "thinking_text": "", "presentation": None}},
            {"event": "done", "data": {}},
        ]}
        # The run read after the stream holds what the stream told.
        if run["status"] == "running":
            told = [item["data"]["event"] for item in script["events"] if item["event"] == "activity"]
            run.update(events=run["events"] + told, latest_sequence=told[-1]["sequence"])
    run.update(status="succeeded", partial_text="Your tracking looks steadier today.")

    def chunks():
        for item in script["events"]:
            time.sleep(max(0, script.get("interval_ms", 50)) / 1000.0)
            yield "event: %s\ndata: %s\n\n" % (item["event"], json.dumps(item.get("data", {})))

    return 200, chunks(), {"Content-Type": "text/event-stream", "Cache-Control": "no-cache"}


def sc_profile_or_404(c, pid):
    p = find(c.data["profiles"], "id", pid)
    if p is None:
        raise error(404, "not_found", "Profile not found")
    return p


PROFILE_FIELDS = ("name", "kind", "provider_id", "base_url", "model_id", "reasoning_effort", "context_window", "max_tokens")


def sc_profile_create(c):
    body = c.json
    if not isinstance(body.get("name"), str) or body.get("kind") not in ("builtin", "custom_openai_compatible", "custom_anthropic_compatible"):
        raise error(422, "invalid_request", "name and kind are required")
    pid = new_id(c.data)
    profile = {k: body.get(k) for k in PROFILE_FIELDS}
    has_key = isinstance(body.get("api_key"), str) and bool(body.get("api_key"))
    if has_key:
        c.data["api_keys"][pid] = body["api_key"]
    profile.update(id=pid, is_default=False, configured=has_key, credential_configured=has_key, has_api_key=has_key,
                   status="ready" if has_key else "unconfigured", discovered_models=[])
    c.data["profiles"].append(profile)
    if body.get("is_default") is True or len(c.data["profiles"]) == 1:
        set_default(c.data, pid)
    return 201, profile


def set_default(data, pid):
    for p in data["profiles"]:
        p["is_default"] = p["id"] == pid
    p = find(data["profiles"], "id", pid)
    data["provider_status"] = {"status": p["status"], "profile_id": pid}


def sc_profile_update(c):
    p = sc_profile_or_404(c, int_id(c.args[0]))
    for k in PROFILE_FIELDS:
        if k in c.json:
            p[k] = c.json[k]
    return 200, p


def sc_profile_delete(c):
    pid = int_id(c.args[0])
    sc_profile_or_404(c, pid)
    c.data["profiles"] = [p for p in c.data["profiles"] if p["id"] != pid]
    if c.data["provider_status"].get("profile_id") == pid:
        if c.data["profiles"]:
            set_default(c.data, c.data["profiles"][0]["id"])
        else:
            c.data["provider_status"] = {"status": "unconfigured", "profile_id": None}
    return 204, None


def sc_profile_default(c):
    pid = int_id(c.args[0])
    sc_profile_or_404(c, pid)
    set_default(c.data, pid)
    return 204, None


def sc_profile_test(c):
    p = sc_profile_or_404(c, int_id(c.args[0]))
    ok = p["status"] == "ready"
    return 200, {"status": "ready" if ok else "connection_failed", "message": "Connected." if ok else "No API key configured."}


def sc_profile_test_draft(c):
    key = c.json.get("api_key")
    ok = isinstance(key, str) and len(key) >= 8
    return 200, {"status": "ready" if ok else "provider_auth_invalid", "message": "Connected." if ok else "The provider rejected the API key."}


def sc_model_switch(c):
    if c.json.get("schema_version") != "coach_provider_model_switch.v1" or not isinstance(c.json.get("model_id"), str):
        raise error(422, "invalid_request", "Unsupported model switch")
    default = find(c.data["profiles"], "is_default", True)
    if default is None:
        raise error(409, "invalid_status", "No default profile", {"status": "unconfigured"})
    default["model_id"] = c.json["model_id"]
    if "reasoning_effort" in c.json:
        default["reasoning_effort"] = c.json["reasoning_effort"]
    return 200, {"model": {"model_id": default["model_id"]}}


def sc_api_key(c):
    p = sc_profile_or_404(c, int_id(c.args[0]))
    key = c.json.get("api_key")
    if not isinstance(key, str) or not key.strip():
        raise error(422, "invalid_request", "api_key is required")
    c.data["api_keys"][p["id"]] = key
    p.update(configured=True, credential_configured=True, has_api_key=True, status="ready")
    return 204, None


def sc_credential(c):
    p = sc_profile_or_404(c, int_id(c.args[0]))
    return 200, {"api_key": c.data["api_keys"].get(p["id"])}


def sc_authorize(c):
    p = sc_profile_or_404(c, int_id(c.args[0]))
    op_id = "op-%d" % new_id(c.data)
    op = {"id": op_id, "profile_id": p["id"], "status": "awaiting_input", "retry_at": None, "error": None,
          "events": [{"type": "auth_url", "url": "https://auth.provider.invalid/authorize?op=%s" % op_id},
                     {"type": "device_code", "user_code": "MZ-4821", "verification_uri": "https://auth.provider.invalid/device"},
                     {"type": "progress", "message": "Waiting for the browser sign-in"}],
          "prompts": [{"prompt_id": "workspace", "type": "select", "message": "Choose a workspace",
                       "options": [{"id": "personal", "label": "Personal"}, {"id": "team", "label": "Team"}]}]}
    c.data["auth_operations"][op_id] = op
    return 201, op


def sc_take_result(c):
    p = sc_profile_or_404(c, int_id(c.args[0]))
    op = c.data["auth_operations"].get(c.json.get("operation_id"))
    if op is None or op["status"] != "succeeded":
        raise error(409, "invalid_status", "The operation has not succeeded", {"status": op["status"] if op else "missing"})
    p.update(configured=True, credential_configured=True, status="ready")
    return 204, None


def sc_op_or_404(c):
    op = c.data["auth_operations"].get(urllib.parse.unquote(c.args[0]))
    if op is None:
        raise error(404, "not_found", "Operation not found")
    return op


def sc_op_get(c):
    return 200, sc_op_or_404(c)


def sc_op_retry(c):
    op = sc_op_or_404(c)
    op.update(status="running", retry_at=None, error=None)
    return 200, op


def sc_op_input(c):
    op = sc_op_or_404(c)
    if op["status"] != "awaiting_input" or not op["prompts"] or c.json.get("prompt_id") != op["prompts"][0]["prompt_id"]:
        raise error(409, "invalid_status", "No such prompt", {"status": op["status"]})
    op.update(status="succeeded", prompts=[])
    return 200, op


def sc_op_cancel(c):
    op = sc_op_or_404(c)
    if op["status"] in ("running", "awaiting_input"):
        op["status"] = "cancelled"
    return 200, op


def sc_custom_models(c):
    body = c.json
    if "profile_id" in body:
        p = sc_profile_or_404(c, body["profile_id"] if isinstance(body["profile_id"], int) else -1)
        return 200, {"models": [{"model_id": p.get("model_id"), "context_window": p.get("context_window"),
                                 "max_tokens": p.get("max_tokens"), "reasoning": False, "reasoning_efforts": []}]}
    base, key, protocol = body.get("base_url"), body.get("api_key"), body.get("protocol")
    if not isinstance(base, str) or not base.startswith("http") or not isinstance(key, str) or not key:
        raise error(422, "invalid_request", "base_url and api_key are required")
    if protocol == "anthropic-messages" and "anthropic" not in base:
        raise error(502, "model_protocol_unsupported", "The endpoint does not speak this protocol")
    if protocol == "openai-completions" and "anthropic" in base:
        raise error(502, "model_protocol_unsupported", "The endpoint does not speak this protocol")
    return 200, {"models": [{"model_id": "local-llama-70b", "context_window": 32768, "max_tokens": 4096, "reasoning": False, "reasoning_efforts": []},
                            {"model_id": "local-qwen-32b", "context_window": 32768, "max_tokens": 4096, "reasoning": True, "reasoning_efforts": ["low", "high"]}]}


def sc_member_me(c):
    return 200, c.data["member"]


def sc_member_login_start(c):
    c.data["member_login"]["pending"] = True
    return 200, {"ok": True, "login_url": "https://account.mirelozandit.invalid/login?device=standin", "message": None}


MEMBER_ME = {"member": True, "user": {"email": "player@example.com"}, "pools": {"monthly": {"used": 120, "limit": 1000}}}


def sign_in(c):
    c.data["member"] = {"ok": True, "logged_in": True, "me": copy.deepcopy(MEMBER_ME)}
    c.data["member_login"]["pending"] = False
    relay = find(c.data["profiles"], "provider_id", "mirelo-zandit-relay")
    if relay is None:
        pid = new_id(c.data)
        c.data["profiles"].append({"id": pid, "name": "Mirelo Zandit", "kind": "builtin", "provider_id": "mirelo-zandit-relay",
                                   "base_url": None, "model_id": "deepseek-v4.1-flash", "reasoning_effort": None,
                                   "context_window": 128000, "max_tokens": 8192, "is_default": False, "configured": True,
                                   "credential_configured": True, "has_api_key": False, "status": "ready", "discovered_models": []})
    return {"member": True, "user": {"email": MEMBER_ME["user"]["email"]}, "connection_ok": True, "connection_message": None}


def sc_member_poll(c):
    if not c.data["member_login"]["pending"]:
        return 200, {"outcome": "stopped", "code": "no_pending", "message": None, "member": None, "connection_ok": None,
                     "connection_message": None, "user": None}
    return 200, {"outcome": "pending", "code": None, "message": None, "member": None, "connection_ok": None,
                 "connection_message": None, "user": None}


def sc_member_exchange(c):
    ticket, dc = c.json.get("ticket"), c.json.get("dc")
    if not ticket:
        return 200, {"ok": False, "code": "no_ticket", "member": None, "connection_ok": None, "connection_message": None, "user": None}
    if ticket.startswith("used"):
        return 200, {"ok": False, "code": "already_consumed", "member": None, "connection_ok": None, "connection_message": None, "user": None}
    if not dc:
        return 200, {"ok": False, "code": "dc_mismatch", "member": None, "connection_ok": None, "connection_message": None, "user": None}
    out = {"ok": True, "code": None}
    out.update(sign_in(c))
    return 200, out


def sc_member_test(c):
    if not c.data["member"].get("logged_in"):
        return 200, {"ok": False, "status": "unconfigured", "message": "Not signed in."}
    return 200, {"ok": True, "status": "ready", "message": "Connected."}


def sc_member_logout(c):
    c.data["member"] = {"ok": True, "logged_in": False, "me": None}
    relay = find(c.data["profiles"], "provider_id", "mirelo-zandit-relay")
    if relay is not None:
        c.data["profiles"] = [p for p in c.data["profiles"] if p is not relay]
    fallback = c.data["profiles"][0]["id"] if c.data["profiles"] else None
    if relay is not None and relay.get("is_default") and fallback is not None:
        set_default(c.data, fallback)
    return 200, {"fallback_profile_id": fallback}


def sc_usage(c):
    usage = c.data["usage"]
    limit = c.query.get("limit", [None])[0]
    records = usage["records"]
    if limit is not None and re.fullmatch(r"[1-9][0-9]{0,4}", limit):
        records = records[: int(limit)]
    return 200, {"month": usage["month"], "records": records}


# ---------------------------------------------------------------------------------------------------------
# route table

ID = r"([^/]+)"

RUNTIME_ROUTES = [
    ("GET", r"/api/product-state", rt_product_state),
    ("POST", r"/api/product-state/onboarding", rt_onboarding),
    ("GET", r"/api/capture-status", rt_simple("capture_status")),
    ("GET", r"/api/sessions", rt_sessions),
    ("GET", r"/api/sessions/%s" % ID, rt_session),
    ("GET", r"/api/sessions/%s/evidence-segments" % ID, rt_evidence),
    ("GET", r"/api/sessions/%s/video" % ID, rt_video),
    ("GET", r"/api/kovaak-runs", rt_runs),
    ("DELETE", r"/api/kovaak-runs/%s" % ID, rt_run_delete),
    ("DELETE", r"/api/kovaak-runs/%s/evidence/%s" % (ID, ID), rt_run_evidence),
    ("GET", r"/api/kovaak-local-directories", rt_directories),
    ("PUT", r"/api/kovaak-local-directories", rt_directories_save),
    ("GET", r"/api/external-telemetry", rt_simple("external_telemetry")),
    ("GET", r"/api/kovaak-connection", rt_simple("kovaak_connection")),
    ("PUT", r"/api/kovaak-connection", rt_connection_save),
    ("DELETE", r"/api/kovaak-connection", rt_connection_delete),
    ("POST", r"/api/kovaak-connection/refresh", rt_connection_refresh),
    ("GET", r"/api/kovaak-scores", rt_simple("kovaak_scores")),
    ("GET", r"/api/storage", rt_storage),
    ("GET", r"/api/storage/incomplete", rt_incomplete),
    ("DELETE", r"/api/storage/incomplete/%s" % ID, rt_incomplete_delete),
    ("POST", r"/api/storage/reveal", rt_reveal),
    ("GET", r"/api/storage/analysis-cleanup", rt_simple("cleanup")),
    ("PUT", r"/api/storage/analysis-cleanup", rt_cleanup_save),
    ("GET", r"/api/calibration-profile", rt_simple("calibration")),
    ("PUT", r"/api/calibration-profile", rt_calibration_save),
    ("DELETE", r"/api/calibration-profile", rt_calibration_delete),
    ("GET", r"/api/knowledge-packs", rt_simple("knowledge")),
    ("POST", r"/api/knowledge-packs/import", rt_pack_import),
    ("POST", r"/api/knowledge-packs/activate", rt_pack_activate),
    ("DELETE", r"/api/knowledge-packs/%s" % ID, rt_pack_delete),
    ("GET", r"/api/current-training", rt_simple("current_training")),
    ("DELETE", r"/api/current-training", rt_training_delete),
]

SIDECAR_ROUTES = [
    ("GET", r"/v1/sessions", sc_sessions),
    ("POST", r"/v1/sessions", sc_session_create),
    ("GET", r"/v1/sessions/%s" % ID, sc_session),
    ("PATCH", r"/v1/sessions/%s" % ID, sc_session_patch),
    ("DELETE", r"/v1/sessions/%s" % ID, sc_session_delete),
    ("GET", r"/coach/intro-session", sc_intro_get),
    ("POST", r"/coach/intro-session", sc_intro_create),
    ("POST", r"/v1/agent-runs", sc_run_create),
    ("GET", r"/v1/agent-runs/%s" % ID, sc_run_get),
    ("POST", r"/v1/agent-runs/%s/stop" % ID, sc_run_stop),
    ("POST", r"/v1/agent-runs/%s/retry" % ID, sc_run_retry),
    ("GET", r"/v1/agent-runs/%s/stream" % ID, sc_run_stream),
    ("GET", r"/v1/providers/catalog", lambda c: (200, c.data["catalog"])),
    ("POST", r"/v1/providers/catalog/refresh", lambda c: (200, c.data["catalog"])),
    ("GET", r"/v1/provider-auth/capabilities",
     lambda c: (200, {"providers": [{"provider_id": p["provider_id"], "auth_modes": p["auth_modes"]} for p in c.data["catalog"]["providers"]]})),
    ("GET", r"/v1/provider-profiles", lambda c: (200, {"profiles": c.data["profiles"]})),
    ("POST", r"/v1/provider-profiles", sc_profile_create),
    ("GET", r"/v1/provider-profiles/status", lambda c: (200, c.data["provider_status"])),
    ("POST", r"/v1/provider-profiles/test", sc_profile_test_draft),
    ("POST", r"/v1/provider-profiles/model", sc_model_switch),
    ("POST", r"/v1/provider-profiles/custom/models", sc_custom_models),
    ("GET", r"/v1/provider-profiles/member/me", sc_member_me),
    ("POST", r"/v1/provider-profiles/member/login/start", sc_member_login_start),
    ("POST", r"/v1/provider-profiles/member/poll", sc_member_poll),
    ("POST", r"/v1/provider-profiles/member/exchange", sc_member_exchange),
    ("POST", r"/v1/provider-profiles/member/test", sc_member_test),
    ("POST", r"/v1/provider-profiles/member/logout", sc_member_logout),
    ("PUT", r"/v1/provider-profiles/%s" % ID, sc_profile_update),
    ("DELETE", r"/v1/provider-profiles/%s" % ID, sc_profile_delete),
    ("POST", r"/v1/provider-profiles/%s/default" % ID, sc_profile_default),
    ("POST", r"/v1/provider-profiles/%s/test" % ID, sc_profile_test),
    ("PUT", r"/v1/provider-profiles/%s/auth/api-key" % ID, sc_api_key),
    ("GET", r"/v1/provider-profiles/%s/auth/credential" % ID, sc_credential),
    ("POST", r"/v1/provider-profiles/%s/auth/authorize" % ID, sc_authorize),
    ("POST", r"/v1/provider-profiles/%s/auth/take-result" % ID, sc_take_result),
    ("GET", r"/v1/auth/operations/%s" % ID, sc_op_get),
    ("POST", r"/v1/auth/operations/%s/retry" % ID, sc_op_retry),
    ("POST", r"/v1/auth/operations/%s/input" % ID, sc_op_input),
    ("DELETE", r"/v1/auth/operations/%s" % ID, sc_op_cancel),
    ("GET", r"/v1/usage/records", sc_usage),
]

# Each screen's endpoints may live in a module of its own (routes_<screen>.py beside this file) that
# defines RUNTIME_ROUTES and/or SIDECAR_ROUTES, tried before the table above, and optionally
# seed(role, data) to add its default records.
SCREENS = [
    importlib.import_module(_file.stem)
    for _file in sorted(pathlib.Path(__file__).resolve().parent.glob("routes_*.py"))
]

COMPILED = {
    role: [(m, re.compile(p + r"$"), fn) for m, p, fn in routes]
    for role, routes in (
        ("runtime", [r for mod in SCREENS for r in getattr(mod, "RUNTIME_ROUTES", [])] + RUNTIME_ROUTES),
        ("sidecar", [r for mod in SCREENS for r in getattr(mod, "SIDECAR_ROUTES", [])] + SIDECAR_ROUTES),
    )
}


class Call:
    def __init__(self, data, args, query, body):
        self.data = data
        self.args = args
        self.query = query
        self.json = body if isinstance(body, dict) else {}


def dispatch(role, method, route, query, body, data):
    """(status, value, headers) of one API request; value None means no body."""
    matched_path = False
    for m, pattern, fn in COMPILED.get(role, []):
        found = pattern.match(route)
        if not found:
            continue
        matched_path = True
        if m != method:
            continue
        try:
            answer = fn(Call(data, found.groups(), query, body))
        except Reply as r:
            return r.status, r.value, {}
        status, value = answer[0], answer[1]
        return status, value, answer[2] if len(answer) > 2 else {}
    if matched_path:
        return 405, {"detail": "method not allowed"}, {}
    return 404, {"detail": {"code": "not_found", "message": "Not found: %s" % route}}, {}


# ---------------------------------------------------------------------------------------------------------
# test control

def control(action, body, state, data):
    if action == "script":
        if not isinstance(body.get("status"), int):
            return 422, {"detail": "status is required"}
        data["scripts"].insert(0, {
            "method": (body.get("method") or "").upper() or None,
            "path": body.get("path"),
            "path_regex": re.compile(body["path_regex"]) if body.get("path_regex") else None,
            "status": body["status"],
            "body": body.get("body"),
            "headers": body.get("headers") or {},
            "delay_ms": int(body.get("delay_ms") or 0),
            "times": int(body.get("times", 1)),
        })
        return 200, {"ok": True}
    if action == "reset":
        fresh = default_data(state.get("role", "runtime"))
        data.clear()
        data.update(fresh)
        return 200, {"ok": True}
    if action == "requests":
        return 200, {"requests": list(data["requests"])}
    if action == "set":
        for key, value in body.items():
            if key in ("scripts", "requests", "streams", "next_id"):
                continue
            data[key] = value
        return 200, {"ok": True}
    if action == "stream":
        if not isinstance(body.get("run_ref"), str) or not isinstance(body.get("events"), list):
            return 422, {"detail": "run_ref and events are required"}
        data["streams"][body["run_ref"]] = {"events": body["events"], "interval_ms": int(body.get("interval_ms", 50))}
        return 200, {"ok": True}
    return 404, {"detail": "unknown control action"}


def take_script(data, method, route):
    for script in data["scripts"]:
        if script["method"] and script["method"] != method:
            continue
        if script["path"] is not None and script["path"] != route:
            continue
        if script["path_regex"] is not None and not script["path_regex"].search(route):
            continue
        if script["path"] is None and script["path_regex"] is None:
            continue
        if script["times"] == 0:
            continue
        if script["times"] > 0:
            script["times"] -= 1
        return script
    return None


LOGGED_HEADERS = ("x-user-id", "x-locale", "content-type", "origin", TOKEN_HEADER)


def handle(role, method, path, headers, body, state):
    try:
        return handle_request(role, method, path, headers, body, state)
    except Exception as exc:  # never raise into the server
        return json_response(500, {"detail": {"code": "internal", "message": str(exc)}}, cors_headers(headers, state))


def handle_request(role, method, path, headers, body, state):
    cors = cors_headers(headers, state)
    split = urllib.parse.urlsplit(path)
    route = split.path

    if method == "OPTIONS":
        return 204, cors, b""

    if method == "GET" and route == "/health":
        return json_response(200, {"status": "ok", "role": role}, cors)

    expected = state.get("token", "")
    if not expected or request_token(path, headers) != expected:
        return json_response(401, {"detail": "invalid desktop token"}, cors)

    try:
        parsed = json.loads(body.decode("utf-8")) if body else {}
    except (ValueError, UnicodeDecodeError):
        return json_response(400, {"detail": "request body is not JSON"}, cors)

    data, lock = store(state)
    if route.startswith("/__control/"):
        with lock:
            status, value = control(route[len("/__control/"):], parsed if isinstance(parsed, dict) else {}, state, data)
        return json_response(status, value, cors)

    with lock:
        data["requests"].append({
            "method": method, "path": path,
            "headers": {k: v for k, v in headers.items() if k in LOGGED_HEADERS},
            "body": parsed,
        })
        del data["requests"][:-500]
        script = take_script(data, method, route)
        if script is None:
            status, value, extra = dispatch(role, method, route, urllib.parse.parse_qs(split.query), parsed, data)
            value = copy.deepcopy(value) if not hasattr(value, "__next__") else value

    if script is not None:
        if script["delay_ms"] > 0:
            time.sleep(script["delay_ms"] / 1000.0)
        out = dict(cors)
        out.update(script["headers"])
        if script["body"] is None:
            return script["status"], out, b""
        return json_response(script["status"], script["body"], out)

    out = dict(cors)
    out.update(extra)
    if value is None:
        return status, out, b""
    if isinstance(value, (bytes, str)) or hasattr(value, "__next__"):
        return status, out, value
    return json_response(status, value, out)
