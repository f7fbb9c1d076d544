"""Onboarding for the stand-in companions: a first-run world, a device-code provider, and a capture
status that follows the real shell when one is running.

POST /__scene/onboarding/first_run (on either role, token required) gives that role a new user's world:
  runtime  onboarding not completed; capture off; body {"raw_input_permission": "denied"} refuses raw input
  sidecar  no provider profiles; the catalog also lists "Device Cloud" (OAuth device code only), whose
           authorization completes after two reads, or is denied when the body says
           {"oauth_outcome": "denied"}
MZ_STANDIN_NEW_USER=1 in the environment starts both roles in that world (the real program's tests).

GET /api/capture-status: when the shell gave this process a capture-control address, capture_enabled is
the shell's own answer (a status request over the control protocol).
"""

import copy
import os

import api_routes as base

DEVICE_PROVIDER = {
    "provider_id": "device-cloud", "provider_name": "Device Cloud", "base_url": "https://api.device-cloud.invalid/v1",
    "auth_modes": ["oauth"], "models": [
        {"model_id": "dc-large", "model_name": "DC Large", "reasoning": False, "reasoning_efforts": [], "context_window": 64000, "max_tokens": 8192}],
}
READS_UNTIL_DONE = 2


def first_run(role, data, options):
    if role == "runtime":
        data["product_state"] = {"availability": "available", "onboarding_completed": False}
        status = data["capture_status"]
        status.update(capture_enabled=False, raw_input_permission=options.get("raw_input_permission", "granted"))
    else:
        data["profiles"] = []
        data["api_keys"] = {}
        data["provider_status"] = {"status": "unconfigured", "profile_id": None}
        data["catalog"]["providers"] = [p for p in data["catalog"]["providers"] if p["provider_id"] != DEVICE_PROVIDER["provider_id"]]
        data["catalog"]["providers"].append(copy.deepcopy(DEVICE_PROVIDER))
        data["onboarding_oauth_outcome"] = options.get("oauth_outcome", "succeeded")


def seed(role, data):
    if os.environ.get("MZ_STANDIN_NEW_USER") == "1":
        first_run(role, data, {})


def scene(role):
    def handler(c):
        if c.args[0] != "first_run":
            raise base.error(404, "not_found", "Unknown onboarding scene")
        first_run(role, c.data, c.json)
        return 200, {"ok": True}
    return handler


def fall_through(c, role, method, path, skip):
    """The answer of the next route for this request (other screens' modules, then the main table)."""
    for m, pattern, fn in base.COMPILED[role]:
        if m != method or fn is skip:
            continue
        found = pattern.match(path)
        if found:
            return fn(base.Call(c.data, found.groups(), c.query, c.json))
    raise base.error(404, "not_found", "Not found: %s" % path)


def authorize(c):
    profile = base.sc_profile_or_404(c, base.int_id(c.args[0]))
    if profile.get("provider_id") != DEVICE_PROVIDER["provider_id"]:
        return fall_through(c, "sidecar", "POST", "/v1/provider-profiles/%s/auth/authorize" % c.args[0], authorize)
    op_id = "op-%d" % base.new_id(c.data)
    op = {"id": op_id, "profile_id": profile["id"], "status": "running", "retry_at": None, "error": None, "reads": 0,
          "events": [{"type": "device_code", "user_code": "DC-7731", "verification_uri": "https://device-cloud.invalid/activate"},
                     {"type": "progress", "message": "Waiting for you to approve the device"}],
          "prompts": []}
    c.data["auth_operations"][op_id] = op
    return 201, {k: v for k, v in op.items() if k != "reads"}


def read_operation(c):
    op = base.sc_op_or_404(c)
    if "reads" not in op:
        return fall_through(c, "sidecar", "GET", "/v1/auth/operations/%s" % c.args[0], read_operation)
    if op["status"] == "running":
        op["reads"] += 1
        if op["reads"] >= READS_UNTIL_DONE:
            if c.data.get("onboarding_oauth_outcome") == "denied":
                op.update(status="failed", error="access_denied")
                op["events"].append({"type": "progress", "message": "The device request was denied."})
            else:
                op["status"] = "succeeded"
    return 200, {k: v for k, v in op.items() if k != "reads"}


def shell_capture_enabled():
    """The shell's own enabled flag, or None when no shell gave this process its control address."""
    address = os.environ.get("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR")
    secret = os.environ.get("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET")
    if not address or not secret:
        return None
    import control_client
    try:
        with control_client.ControlClient(address, secret, timeout=5.0) as client:
            answer = client.status()
    except (OSError, ValueError):
        return None
    status = answer.get("status") if isinstance(answer, dict) else None
    return bool(status.get("enabled")) if isinstance(status, dict) else None


def capture_status(c):
    status = copy.deepcopy(c.data["capture_status"])
    enabled = shell_capture_enabled()
    if enabled is not None:
        status["capture_enabled"] = enabled
    return 200, status


RUNTIME_ROUTES = [
    ("POST", r"/__scene/onboarding/([a-z_]+)", scene("runtime")),
    ("GET", r"/api/capture-status", capture_status),
]

SIDECAR_ROUTES = [
    ("POST", r"/__scene/onboarding/([a-z_]+)", scene("sidecar")),
    ("POST", r"/v1/provider-profiles/([^/]+)/auth/authorize", authorize),
    ("GET", r"/v1/auth/operations/([^/]+)", read_operation),
]
