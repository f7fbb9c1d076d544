"""Stand-in endpoints of the settings screen that answer differently from the shared table.

- PUT /v1/provider-profiles/<id>: a whole-profile update; a missing "api_key" member leaves the stored
  key alone, a string replaces it, and null is refused (a client that sends null would wipe the key).
- POST /v1/provider-profiles/<id>/auth/authorize: with "auth_flow" set to "device" (control set), a
  device-code authorization that the provider finishes by itself: GET /v1/auth/operations/<op>
  reports it running until it has been read "device_polls" times (default 2), then succeeded.
  Otherwise the shared table's prompt flow.
- POST /api/knowledge-packs/import: a path whose last part contains "invalid" is refused with 422 and
  the validator's details, as the runtime does before it writes anything.
"""

import re
import urllib.parse

from api_routes import error, find, int_id, new_id, now_iso, PROFILE_FIELDS, sc_authorize

ID = r"([^/]+)"


def seed(role, data):
    if role == "sidecar":
        data["auth_flow"] = "prompt"
        data["device_polls"] = 2


def sc_profile_update(c):
    pid = int_id(c.args[0])
    profile = find(c.data["profiles"], "id", pid)
    if profile is None:
        raise error(404, "not_found", "Profile not found")
    name = c.json.get("name")
    if not isinstance(name, str) or not name.strip():
        raise error(422, "invalid_request", "name is required")
    if "api_key" in c.json:
        key = c.json["api_key"]
        if not isinstance(key, str) or not key:
            raise error(422, "invalid_request", "api_key must be a non-empty string when present")
        c.data["api_keys"][pid] = key
        profile.update(configured=True, credential_configured=True, has_api_key=True, status="ready")
    for k in PROFILE_FIELDS:
        if k in c.json:
            profile[k] = c.json[k]
    return 200, profile


def sc_authorize_device(c):
    if c.data.get("auth_flow") != "device":
        return sc_authorize(c)
    pid = int_id(c.args[0])
    if find(c.data["profiles"], "id", pid) is None:
        raise error(404, "not_found", "Profile not found")
    if c.json.get("mode") != "oauth":
        raise error(422, "invalid_request", "Only oauth is supported")
    op_id = "op-%d" % new_id(c.data)
    c.data["auth_operations"][op_id] = {
        "id": op_id, "profile_id": pid, "status": "running", "error": None, "prompts": [],
        "polls_left": c.data.get("device_polls", 2),
        "events": [{"type": "device_code", "user_code": "WDJB-MJHT", "verification_uri": "https://auth.provider.invalid/device"},
                   {"type": "progress", "message": "Waiting for you to approve the device"}],
    }
    return 201, public_op(c.data["auth_operations"][op_id])


def public_op(op):
    return {k: v for k, v in op.items() if k != "polls_left"}


def sc_op_read(c):
    op = c.data["auth_operations"].get(urllib.parse.unquote(c.args[0]))
    if op is None:
        raise error(404, "not_found", "Operation not found")
    if op["status"] == "running" and "polls_left" in op:
        op["polls_left"] -= 1
        if op["polls_left"] <= 0:
            op["status"] = "succeeded"
            op["events"] = op["events"] + [{"type": "progress", "message": "Device approved"}]
    return 200, public_op(op)


def rt_pack_import(c):
    source = c.json.get("source_path")
    if not isinstance(source, str) or not source.startswith("/"):
        return 422, {"error_code": "pack_source_path_invalid", "details": ["The source path must be absolute."]}
    last = source.rstrip("/").split("/")[-1]
    if "invalid" in last:
        return 422, {"error_code": "knowledge_pack_rejected", "details": [
            "manifest.json: schema must be coach_knowledge_pack.v1",
            "knowledge/: the folder is missing",
            "mapping.json: rule 3 names an unknown judgment",
        ]}
    pack_id = re.sub(r"[^a-z0-9-]+", "-", last.lower()).strip("-") or "pack"
    if find(c.data["knowledge"]["packs"], "pack_id", pack_id) is None:
        c.data["knowledge"]["packs"].append({"pack_id": pack_id, "display_name": last, "valid": True, "installed_at": now_iso(),
                                             "has_mapping": False, "author": None, "pack_version": "1.0.0"})
    return 200, {"pack_id": pack_id, "pack_version": "1.0.0", "warnings": []}


RUNTIME_ROUTES = [
    ("POST", r"/api/knowledge-packs/import", rt_pack_import),
]

SIDECAR_ROUTES = [
    ("PUT", r"/v1/provider-profiles/%s" % ID, sc_profile_update),
    ("POST", r"/v1/provider-profiles/%s/auth/authorize" % ID, sc_authorize_device),
    ("GET", r"/v1/auth/operations/%s" % ID, sc_op_read),
]
