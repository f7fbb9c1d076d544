"""History screen scenes for the stand-in local runtime.

POST /__scene/history/<name> (token required) replaces the runs, analyses, directories and capture
telemetry with one of the scenes below; the history endpoints themselves are the main table's.

  every_state    runs in every readiness and finalization state, analyses in every status
  twelve_pending twelve pending runs still being finalized, nothing else
  fresh          a new user's world: no runs, no analyses, no KovaaK data found
  not_exporting  no runs or analyses; KovaaK found but not exporting statistics
  no_kovaak      no runs or analyses; KovaaK's statistics folder is unavailable
  season         a season of daily training: {"runs": N, "analyses": M} generated records (600 and 400
                 when not given), one every 45 minutes back from now, all finalized (the screen does not poll)

GET /api/kovaak-runs and /api/sessions answer 503 while their paths are in the data's "down_reads".
"""

import copy

import api_routes as base


def run(rid, scenario, readiness, finalization, age, error=None, limitations=(), modes=("input_native",), count=0, score=None):
    at = base.now_iso(-age)
    return {
        "id": rid, "run_ref": "run:%d" % rid, "scenario": scenario, "created_at": at, "training_at": at,
        "readiness_state": readiness, "finalization_state": finalization, "finalization_error": error,
        "limitations": list(limitations), "analysis_count": count, "score": score, "supported_input_modes": list(modes),
        "stats_calibration": None, "video_artifact_ref": None, "trace_quality": {"state": "attached"},
        "video_size_bytes": None, "raw_size_bytes": None, "video_error": None, "trace_error": None,
    }


def analysis(aid, scenario, status, age, analysis_type="continuous_tracking", mode="multimodal", summary=None):
    at = base.now_iso(-age)
    done = status == "done"
    return {
        "id": aid, "analysis_ref": "analysis:%d" % aid, "scenario": scenario, "status": status, "input_mode": mode,
        "analysis_type": analysis_type, "summary_label": summary, "training_at": base.now_iso(-age - 300), "created_at": at,
        "analysis_completed_at": at if done else None, "finished_at": at if done or status == "failed" else None,
    }


def directories(watcher, stats_source):
    return {
        "stats": {"path": None, "matching_files": "no_matching_files", "matching_file_count": 0, "source": stats_source},
        "performance": {"path": None, "matching_files": "no_matching_files", "matching_file_count": 0, "source": "default"},
        "watcher_status": watcher, "activation": "inactive",
    }


HOUR = 3600


def every_state():
    runs = [
        run(101, "VT Pasu Intermediate", "pending_analysis", "finalizing", 120, error="trace_waiting_snapshot", modes=()),
        run(102, "Air Angelic 4 Voltaic", "pending_analysis", "pending", 300, error="waiting_for_sources", modes=()),
        run(103, "1w4ts Reload", "pending_analysis", "finalized", 900, limitations=["raw_not_present", "stats_failed"], score=1034.25),
        run(104, "Tile Frenzy", "analyzed", "finalized", 2 * HOUR, count=2, score=98.0),
        run(105, "Smoothbot Goated", "ready", "source_unavailable", 3 * HOUR, limitations=["video_missing"]),
        run(106, "Ground Plaza Sparky", "ready", "finalized", base.DAY + HOUR, limitations=["canonical_window_missing"], score=712.56),
        run(107, "Close Long Strafes", "insufficient", "unavailable", 3 * base.DAY, modes=()),
    ]
    analyses = [
        analysis(201, "Tile Frenzy", "done", 2 * HOUR, "flicking", "input_native", "Fast but early"),
        analysis(202, "Pasu Voltaic Easy", "running", 600),
        analysis(203, "1w4ts Reload", "queued", 300, "dynamic_clicking"),
        analysis(204, "Popcorn Goated", "failed", base.DAY, "target_switching", "video_fallback"),
        analysis(205, "Ground Plaza Sparky", "superseded", 2 * base.DAY, "input_kinematics"),
    ]
    return {"kovaak_runs": runs, "analysis_sessions": analyses}


def twelve_pending():
    runs = [run(300 + i, "Pending scenario %02d" % (i + 1), "pending_analysis", "finalizing", 60 * (i + 1), modes=())
            for i in range(12)]
    return {"kovaak_runs": runs, "analysis_sessions": []}


SEASON_NAMES = ("VT Pasu Intermediate", "Air Angelic 4 Voltaic", "1w4ts Reload", "Tile Frenzy", "Smoothbot Goated",
                "Ground Plaza Sparky", "Close Long Strafes", "Popcorn Goated", "Pasu Voltaic Easy", "Controlsphere rAim")
SEASON_STEP = 45 * 60


def season(runs=600, analyses=400):
    """Generated records for a long history; the same counts give the same records."""
    def name(i):
        return "%s %d" % (SEASON_NAMES[i % len(SEASON_NAMES)], i // len(SEASON_NAMES) + 1)
    out_runs = []
    for i in range(runs):
        age = 60 + i * SEASON_STEP
        if i % 50 == 0:
            out_runs.append(run(1000 + i, name(i), "pending_analysis", "finalized", age, limitations=["video_missing"]))
        elif i % 7 == 0:
            out_runs.append(run(1000 + i, name(i), "ready", "finalized", age, limitations=["raw_not_present", "stats_failed"]))
        elif i % 11 == 0:
            out_runs.append(run(1000 + i, name(i), "insufficient", "unavailable", age, modes=()))
        else:
            out_runs.append(run(1000 + i, name(i), "analyzed" if i % 3 == 0 else "ready", "finalized", age,
                                count=int(i % 3 == 0), score=round(500 + (i * 37) % 900 + 0.25 * (i % 4), 2)))
    statuses = ("done", "done", "done", "done", "done", "failed", "running", "queued")
    types = ("continuous_tracking", "flicking", "dynamic_clicking", "target_switching", "input_kinematics")
    out_analyses = [analysis(5000 + i, name(i), statuses[i % len(statuses)], 120 + i * SEASON_STEP, types[i % len(types)],
                             "input_native" if i % 2 else "multimodal", "Summary %d" % i if i % 3 else None)
                    for i in range(analyses)]
    return {"kovaak_runs": out_runs, "analysis_sessions": out_analyses}


SCENES = {
    "every_state": every_state,
    "twelve_pending": twelve_pending,
    "fresh": lambda: {"kovaak_runs": [], "analysis_sessions": [], "directories": directories("no_candidates", "default")},
    "not_exporting": lambda: {"kovaak_runs": [], "analysis_sessions": [], "directories": directories("not_exporting", "steam_library")},
    "no_kovaak": lambda: {"kovaak_runs": [], "analysis_sessions": [], "directories": directories("watching", "unavailable")},
    "season": season,
}


def set_scene(c):
    scene = SCENES.get(c.args[0])
    if scene is None:
        raise base.error(404, "not_found", "Unknown history scene")
    data = scene(**{k: int(c.json[k]) for k in ("runs", "analyses") if k in c.json}) if c.args[0] == "season" else scene()
    c.data.update(copy.deepcopy(data))
    c.data["capture_status"]["telemetry_capture"]["run_cuts_in_flight"] = int(c.json.get("run_cuts_in_flight", 0))
    return 200, {"ok": True}


def unless_down(path, read):
    """The read, or a 503 while the test has the runtime down for it (data["down_reads"], set through
    /__control/set): every reader gets the failure, not only the first, until the test takes it off."""
    def route(c):
        if path in c.data.get("down_reads", ()):
            raise base.error(503, "service_unavailable", "down")
        return read(c)
    return route


RUNTIME_ROUTES = [
    ("POST", r"/__scene/history/([a-z_]+)", set_scene),
    ("GET", r"/api/kovaak-runs", unless_down("/api/kovaak-runs", base.rt_runs)),
    ("GET", r"/api/sessions", unless_down("/api/sessions", base.rt_sessions)),
]
