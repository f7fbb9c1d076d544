"""Model discovery of the stand-in coach sidecar, for the add-service wizard and a stored profile.

POST /v1/provider-profiles/custom/models with a base URL, or with the id of a stored profile (its base URL):
  a host containing "unreachable"  the endpoint cannot be reached (the wizard tries both protocols and
                                   falls back to a manual model id)
  a host containing "no-models"    the endpoint answers with an empty model list
  anything else                    the main table's answer (Anthropic-compatible when "anthropic" is in it)
"""

import api_routes as base


def discover(c):
    url = c.json.get("base_url")
    if "profile_id" in c.json:
        pid = c.json["profile_id"]
        url = base.sc_profile_or_404(c, pid if isinstance(pid, int) else -1).get("base_url")
    if isinstance(url, str):
        if "unreachable" in url:
            raise base.error(502, "network_transient", "The endpoint could not be reached")
        if "no-models" in url:
            return 200, {"models": []}
    return base.sc_custom_models(c)


SIDECAR_ROUTES = [
    ("POST", r"/v1/provider-profiles/custom/models", discover),
]
