import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  apiErrorFromResponse,
  awaitDesktopRuntimeConnection,
  getDesktopRuntimeConnection,
  presentErrorV1Message,
  resetDesktopRuntimeConnection,
  runtimeFetch,
  sidecarFetch,
  uploadDesktopCaptureDiagnostics,
} from "../../src/services/client";
import { setLocale } from "../../src/services/i18n";
import { DIAGNOSTICS_UPLOAD_NOT_CONFIGURED } from "../../src/platform/bridge";
import { installIpc, jsonResponse, removeIpc } from "./helpers";

const TOKEN_A = "a".repeat(64);
const TOKEN_B = "b".repeat(64);
const conn = (port: number, token = TOKEN_A) => ({ baseUrl: `http://127.0.0.1:${port}`, token, sidecarUrl: `http://127.0.0.1:${port + 1}` });

let connections: unknown[];
let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  resetDesktopRuntimeConnection();
  connections = [conn(4000)];
  installIpc((command) => {
    if (command !== "desktop_runtime_connection") return null;
    const next = connections.length > 1 ? connections.shift() : connections[0];
    if (typeof next === "string") throw next;
    return next;
  });
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
  setLocale("zh-CN");
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  removeIpc();
  localStorage.clear();
});

const connectionCalls = () =>
  ((window as unknown as { __MZ_IPC__: { invoke: ReturnType<typeof vi.fn> } }).__MZ_IPC__.invoke.mock.calls as unknown[][]).filter(
    (c) => c[0] === "desktop_runtime_connection",
  ).length;

describe("connection cache", () => {
  test("concurrent callers share one shell call; a failure is not cached", async () => {
    const [a, b] = await Promise.all([getDesktopRuntimeConnection(), getDesktopRuntimeConnection()]);
    expect(a).toEqual(b);
    expect(connectionCalls()).toBe(1);

    resetDesktopRuntimeConnection();
    connections = ["runtime.starting", conn(4100)];
    await expect(getDesktopRuntimeConnection()).rejects.toThrow("runtime.starting");
    await expect(getDesktopRuntimeConnection()).resolves.toEqual(conn(4100));
  });

  test("waiting asks again every second until an answer, and stops at runtime.failed", async () => {
    vi.useFakeTimers();
    connections = ["runtime.starting", "runtime.starting", conn(4200)];
    const waiting = awaitDesktopRuntimeConnection();
    await vi.advanceTimersByTimeAsync(2000);
    await expect(waiting).resolves.toEqual(conn(4200));
    expect(connectionCalls()).toBe(3);

    resetDesktopRuntimeConnection();
    connections = ["runtime.starting", "runtime.failed"];
    const failing = awaitDesktopRuntimeConnection();
    const settled = expect(failing).rejects.toThrow("runtime.failed");
    await vi.advanceTimersByTimeAsync(1000);
    await settled;
  });

  test("outside the desktop shell the connection is refused", async () => {
    removeIpc();
    await expect(getDesktopRuntimeConnection()).rejects.toThrow("Desktop runtime is unavailable in this browser session");
  });
});

describe("sending and resending", () => {
  test("every request carries the user, token and locale headers", async () => {
    fetchMock.mockResolvedValue(jsonResponse(200, {}));
    setLocale("en-US");
    await runtimeFetch("/api/product-state", { headers: { "X-User-Id": "someone" } });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:4000/api/product-state");
    expect(init.headers).toMatchObject({ "X-User-Id": "desktop-local", "X-Mirelo-Zandit-Desktop-Token": TOKEN_A, "X-Locale": "en-US" });
  });

  test("a GET that cannot connect is resent once to the new address; a POST is not", async () => {
    connections = [conn(4000), conn(5000)];
    fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch")).mockResolvedValueOnce(jsonResponse(200, { ok: 1 }));
    const response = await runtimeFetch("/api/sessions");
    expect(response.status).toBe(200);
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(["http://127.0.0.1:4000/api/sessions", "http://127.0.0.1:5000/api/sessions"]);

    fetchMock.mockReset();
    connections = [conn(5000), conn(6000)];
    resetDesktopRuntimeConnection();
    fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    await expect(runtimeFetch("/api/sessions", { method: "POST" })).rejects.toMatchObject({ name: "DesktopRuntimeUnavailableError" });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  test("a GET that fails against an unchanged connection gives up", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    await expect(runtimeFetch("/api/sessions")).rejects.toMatchObject({
      name: "DesktopRuntimeUnavailableError",
      message: "Desktop runtime is temporarily unavailable",
    });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  test("401 from the runtime: resend with a new token, or give up when nothing changed", async () => {
    connections = [conn(4000, TOKEN_A), conn(4000, TOKEN_B)];
    fetchMock.mockResolvedValueOnce(jsonResponse(401, {})).mockResolvedValueOnce(jsonResponse(200, {}));
    expect((await runtimeFetch("/api/sessions")).status).toBe(200);
    expect(fetchMock.mock.calls[1][1].headers["X-Mirelo-Zandit-Desktop-Token"]).toBe(TOKEN_B);

    fetchMock.mockReset();
    resetDesktopRuntimeConnection();
    connections = [conn(4000, TOKEN_B)];
    fetchMock.mockResolvedValue(jsonResponse(401, {}));
    await expect(runtimeFetch("/api/sessions")).rejects.toMatchObject({ name: "DesktopRuntimeUnavailableError" });
  });

  test("401 from the sidecar is an API error, not a resend", async () => {
    fetchMock.mockResolvedValue(jsonResponse(401, { detail: "invalid desktop token" }));
    const response = await sidecarFetch("/v1/sessions");
    expect(response.status).toBe(401);
    const error = await apiErrorFromResponse(response);
    expect(error.name).toBe("ApiError_401");
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  test("a caller's abort passes through without resetting the connection", async () => {
    const abort = Object.assign(new Error("aborted"), { name: "AbortError" });
    fetchMock.mockRejectedValueOnce(abort);
    await expect(runtimeFetch("/api/sessions")).rejects.toBe(abort);
    await getDesktopRuntimeConnection();
    expect(connectionCalls()).toBe(1);
  });

  test("in a browser the sidecar path is rewritten onto the page's origin and desktop-only calls refuse", async () => {
    removeIpc();
    fetchMock.mockResolvedValue(jsonResponse(200, {}));
    await sidecarFetch("/v1/sessions");
    await sidecarFetch("/coach/intro-session");
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(["/api/coach/sessions", "/api/coach/intro-session"]);
    expect(fetchMock.mock.calls[0][1].headers).toMatchObject({ "X-User-Id": "dev" });
    await expect(runtimeFetch("/api/storage", {}, { desktopOnly: true })).rejects.toThrow("Desktop-only API is unavailable in this browser session");
  });
});

describe("error answers", () => {
  const cases: [string, number, unknown, "zh-CN" | "en-US", string][] = [
    [
      "code with args",
      409,
      { detail: { code: "invalid_status", args: { status: "running" } } },
      "en-US",
      "Only failed analyses can be retried; the current status is running",
    ],
    ["same code in Chinese", 409, { detail: { code: "invalid_status", args: { status: "running" } } }, "zh-CN", "只有失败的分析可以重试，当前状态为 running"],
    ["dotted snake code", 404, { detail: { code: "session.not_found", message: "gone" } }, "en-US", "This analysis record was not found."],
    ["unknown code with message", 400, { detail: { code: "mystery_code", message: "Something odd" } }, "en-US", "Something odd"],
    ["unknown code alone", 400, { detail: { code: "mystery_code" } }, "en-US", "mystery_code"],
    ["placeholder without argument", 409, { detail: { code: "invalid_status" } }, "en-US", "Only failed analyses can be retried; the current status is {status}"],
    ["detail text", 422, { detail: "Bad input" }, "en-US", "Bad input"],
    [
      "args as a list are ignored",
      409,
      { detail: { code: "invalid_status", args: ["x"] } },
      "en-US",
      "Only failed analyses can be retried; the current status is {status}",
    ],
  ];
  test.each(cases)("%s", async (_name, status, body, locale, expected) => {
    setLocale(locale);
    const error = await apiErrorFromResponse(jsonResponse(status, body));
    expect(error.message).toBe(expected);
    expect(error.name).toBe(`ApiError_${status}`);
  });

  test("a body that is not JSON gives the status and its text", async () => {
    const error = await apiErrorFromResponse(new Response("<html>", { status: 502, statusText: "Bad Gateway" }));
    expect(error.message).toBe("502 Bad Gateway");
  });

  test("coded error records inside answers", () => {
    setLocale("en-US");
    expect(presentErrorV1Message(null)).toBeUndefined();
    expect(presentErrorV1Message({ code: "network_transient", message: "x" })).toBe("The network is temporarily unstable. Try again shortly.");
    expect(presentErrorV1Message({ code: "nope", message: " " })).toBe("nope");
    expect(presentErrorV1Message({ message: "plain" })).toBe("plain");
  });
});

describe("diagnostics upload", () => {
  const settings = { host: "https://diag.example", token: "c".repeat(48) };
  beforeEach(() => {
    installIpc((command) => (command === "desktop_collect_capture_diagnostics" ? '{"report":1}' : null));
  });

  test("without build settings it refuses instead of sending", async () => {
    await expect(uploadDesktopCaptureDiagnostics(null)).rejects.toThrow(DIAGNOSTICS_UPLOAD_NOT_CONFIGURED);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  test.each([
    [429, {}, "UPLOAD_RATE_LIMITED"],
    [503, {}, "UPLOAD_QUOTA_EXCEEDED"],
    [500, {}, "diagnostics upload failed with HTTP 500"],
    [200, {}, "diagnostics upload response missing id"],
  ])("status %i fails with %s", async (status, body, message) => {
    fetchMock.mockResolvedValue(jsonResponse(status, body));
    await expect(uploadDesktopCaptureDiagnostics(settings)).rejects.toThrow(message);
  });

  test("posts the report with the token header and answers the id", async () => {
    fetchMock.mockResolvedValue(jsonResponse(200, { id: "T-42" }));
    await expect(uploadDesktopCaptureDiagnostics(settings)).resolves.toBe("T-42");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("https://diag.example/upload");
    expect(init.body).toBe('{"report":1}');
    expect(init.headers["X-MZ-Token"]).toBe(settings.token);
  });
});
