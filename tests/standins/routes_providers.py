"""Model discovery of the add-service wizard for the stand-in coach sidecar.

POST /v1/provider-profiles/custom/models with a base URL (not a stored profile):
  a host containing "unreachable"  both protocols fail (the wizard falls back to a manual model id)
  a host containing "no-models"    the endpoint answers with an empty model list
  anything else                    the main table's answer (Anthropic-compatible when "anthropic" is in it)
"""

import api_routes as base


def discover(c):
    url = c.json.get("base_url")
    if "profile_id" not in c.json and isinstance(url, str):
        if "unreachable" in url:
            raise base.error(502, "network_transient", "The endpoint could not be reached")
        if "no-models" in url:
            return 200, {"models": []}
    return base.sc_custom_models(c)


SIDECAR_ROUTES = [
    ("POST", r"/v1/provider-profiles/custom/models", discover),
]
