"""Stand-in endpoints and records for the analysis video pane and player.

Analyses 41 to 45 are not in the analyses list (other screens see nothing new); they are opened by
reference: 41 has a real H.264 clip (test_clip.py) with kills, misses and speed peaks on its timeline,
42 kept only input data, 43 lost its video, 44 is an outcome-only tier without video, 45 has a record
the UI cannot show.
"""


import api_routes as base
import test_clip

CLIP_ANALYSIS = 41


def timeline():
    return [
        {"frame": 60, "time_s": 2.0, "relative_ms": 2000, "type": "kill", "label": "Kill"},
        {"frame": 135, "time_s": 4.5, "relative_ms": 4500, "type": "miss", "label": "Miss"},
        {"frame": 180, "time_s": 6.0, "relative_ms": 6000, "type": "peak", "label": "Speed peak"},
        {"frame": 210, "time_s": 7.0, "type": "death", "label": "Death"},
        {"frame": 240, "time_s": 8.0, "relative_ms": 8000, "type": "peak", "label": "Second peak"},
        {"frame": 250, "relative_ms": 8300, "type": "corrective", "label": "Correction"},
        {"frame": 1, "relative_ms": -40, "type": "kill", "label": "Before the run"},
    ]


def record(sid, scenario, replay_kind, run_id=None, support="supported"):
    rec = {
        "id": sid, "status": "done", "kovaak_run_id": run_id,
        "created_at": base.now_iso(-600), "finished_at": base.now_iso(-500),
        "training_at": base.now_iso(-900), "analysis_completed_at": base.now_iso(-500),
        "history": {"scenario": scenario, "training_at": base.now_iso(-900), "visual_replay": {"kind": replay_kind, "reason": None}},
        "result": base.analysis_result(sid, scenario),
    }
    rec["result"]["deterministic"]["support_status"] = support
    if support == "outcome_only":
        rec["result"]["input_snapshot"]["scenario_resolution"]["claim_ceiling"] = "outcome_only"
    rec["result"]["deterministic"]["timeline"] = timeline()
    return rec


def seed(role, data):
    if role != "runtime":
        return
    records = data["analysis_records"]
    records[41] = record(41, "VT Pasu Rasp Intermediate", "seekable_mp4", run_id=512)
    records[42] = record(42, "Close Long Strafes", "native_only")
    records[43] = record(43, "Air Angelic 4", "missing_file")
    records[44] = record(44, "Tile Frenzy", "native_missing", support="outcome_only")
    records[45] = dict(record(45, "Broken record", "seekable_mp4"), result={"schema_version": "analysis_result.v1"})




def rt_video(c):
    sid = base.int_id(c.args[0])
    rec = c.data["analysis_records"].get(sid)
    if rec is None or sid != CLIP_ANALYSIS:
        # The other records keep the table's answer (a few bytes that are no playable video).
        if rec is None:
            raise base.error(404, "evidence.unavailable", "Video not available")
        return 200, base.FAKE_MP4, {"Content-Type": "video/mp4"}
    clip = test_clip.ensure_clip().read_bytes()
    return 200, clip, {"Content-Type": "video/mp4", "Accept-Ranges": "bytes"}


RUNTIME_ROUTES = [
    ("GET", r"/api/sessions/%s/video" % base.ID, rt_video),
]
