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
"""

import json
import urllib.parse

TOKEN_HEADER = "x-mirelo-zandit-desktop-token"
ALLOWED_HEADERS = "Content-Type, X-User-Id, X-Mirelo-Zandit-Desktop-Token, X-Locale"
ALLOWED_METHODS = "GET, POST, PUT, PATCH, DELETE, OPTIONS"


def cors_headers(headers, state):
    origin = headers.get("origin")
    if origin and origin in state.get("cors_origins", []):
        return {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Headers": ALLOWED_HEADERS,
            "Access-Control-Allow-Methods": ALLOWED_METHODS,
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


def handle(role, method, path, headers, body, state):
    cors = cors_headers(headers, state)
    route = urllib.parse.urlsplit(path).path

    if method == "OPTIONS":
        return 204, cors, b""

    if method == "GET" and route == "/health":
        return json_response(200, {"status": "ok", "role": role}, cors)

    expected = state.get("token", "")
    if not expected or request_token(path, headers) != expected:
        return json_response(401, {"detail": "invalid desktop token"}, cors)

    return json_response(404, {"detail": "not found", "path": route}, cors)
