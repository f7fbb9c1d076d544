import { afterEach, describe, expect, test, vi } from "vitest";
import { retryDelayMs, runWithRetry, STARTUP_MAX_ATTEMPTS } from "../../src/services/startup";
import {
  discoverCustomProviderModels,
  ensureIntroSession,
  importKnowledgePack,
  mergeCoachRun,
  nextEventsSince,
  pathId,
  pathRef,
  getCoachAgentRun,
} from "../../src/services/api";
import { resetDesktopRuntimeConnection } from "../../src/services/client";
import { filterSessions, groupSessions, maskEmail, shownSessionTitle, urlSessionId, type CoachSessionRecord } from "../../src/shell/sessionList";
import { CHANGELOG, createProgressTracker, findChangelogEntry, formatDownloadSpeed, formatDownloadedMb, splitChangelogItem } from "../../src/services/updates";
import { firstAuthMode, isOfficialRelayProfile } from "../../src/services/providerProfiles";
import { setCoachRunActive, subscribeCoachRunActive } from "../../src/services/coachRunActive";
import { setLocale } from "../../src/services/i18n";
import { installIpc, jsonResponse, removeIpc } from "./helpers";
import pkg from "../../package.json";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  removeIpc();
  setLocale("zh-CN");
});

describe("start-up retry schedule", () => {
  test("waits 1, 2, 4, 8, 16 s then 30 s, for at most ten attempts", async () => {
    expect(Array.from({ length: 9 }, (_, n) => retryDelayMs(n))).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000]);
    vi.useFakeTimers();
    const attempt = vi.fn(async () => {
      throw new Error("down");
    });
    const giveUp = vi.fn();
    runWithRetry(attempt, giveUp);
    await vi.advanceTimersByTimeAsync(151_000 - 1);
    expect(giveUp).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(attempt).toHaveBeenCalledTimes(STARTUP_MAX_ATTEMPTS);
    expect(giveUp).toHaveBeenCalledWith(new Error("down"));
  });

  test("cancelling stops the chain", async () => {
    vi.useFakeTimers();
    const attempt = vi.fn(async () => {
      throw new Error("down");
    });
    const cancel = runWithRetry(attempt, vi.fn());
    await vi.advanceTimersByTimeAsync(1000);
    cancel();
    await vi.advanceTimersByTimeAsync(200_000);
    expect(attempt).toHaveBeenCalledTimes(2);
  });
});

describe("request paths", () => {
  test.each([[0], [-1], [1.5], ["01"], ["7/../8"], [Number.MAX_SAFE_INTEGER + 1], [null]])("id %j is refused", (id) => {
    expect(() => pathId(id)).toThrow();
  });

  test("ids and references are encoded as one segment", () => {
    expect(pathId("42")).toBe("42");
    expect(pathRef("agent_run:7/../x?y")).toBe("agent_run%3A7%2F..%2Fx%3Fy");
    expect(() => pathRef("")).toThrow();
  });
});

describe("catalogue operations", () => {
  function stub(handler: (path: string, init: RequestInit) => Response | Promise<Response>) {
    resetDesktopRuntimeConnection();
    installIpc((command) => (command === "desktop_runtime_connection" ? { baseUrl: "http://127.0.0.1:1", token: "t", sidecarUrl: "http://127.0.0.1:2" } : null));
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => handler(new URL(url).pathname + new URL(url).search, init));
    vi.stubGlobal("fetch", fetchMock);
    return fetchMock;
  }

  test("discovery prefers a protocol that lists models and fails only when both fail", async () => {
    stub((_p, init) => (JSON.parse(init.body as string).protocol === "anthropic-messages" ? jsonResponse(200, { models: [] }) : jsonResponse(502, {})));
    await expect(discoverCustomProviderModels({ base_url: "http://x", api_key: "k" })).resolves.toMatchObject({ kind: "custom_anthropic_compatible", models: [] });
    stub(() => jsonResponse(502, {}));
    await expect(discoverCustomProviderModels({ base_url: "http://x", api_key: "k" })).rejects.toThrow("Custom Provider protocol discovery failed");
  });

  test("intro session must answer a positive id", async () => {
    stub((path, init) => (init.method === "POST" ? jsonResponse(200, { session_id: 0 }) : jsonResponse(200, { created: false })));
    await expect(ensureIntroSession()).rejects.toMatchObject({ name: "ApiError_shape" });
  });

  test("a refused knowledge-pack import keeps its code and string details", async () => {
    stub(() => jsonResponse(422, { error_code: "pack_invalid", details: ["missing manifest", 3] }));
    await expect(importKnowledgePack("/p")).rejects.toMatchObject({
      name: "KnowledgePackImportError",
      errorCode: "pack_invalid",
      details: ["missing manifest"],
      message: "missing manifest",
    });
    stub(() => new Response("nope", { status: 422 }));
    await expect(importKnowledgePack("/p")).rejects.toMatchObject({ errorCode: "knowledge_pack_rejected", details: [], message: "知识包校验未通过" });
  });

  test("incremental run reads merge events by sequence", async () => {
    const fetchMock = stub(() => jsonResponse(200, { run_ref: "agent_run:1", events: [11, 12, 13, 14].map((sequence) => ({ sequence })) }));
    const answer = await getCoachAgentRun("agent_run:1", 12);
    expect(fetchMock.mock.calls[0][0]).toBe("http://127.0.0.1:2/v1/agent-runs/agent_run%3A1?events_since=12");
    const held = { run_ref: "agent_run:1", status: "running", events: [10, 11, 12].map((sequence) => ({ sequence })) };
    const merged = mergeCoachRun(held, answer);
    expect(merged.events.map((e) => e.sequence)).toEqual([10, 11, 12, 13, 14]);
    expect(nextEventsSince(merged)).toBe(14);
    expect(mergeCoachRun(held, { run_ref: "agent_run:2", status: "running", events: [] }).events).toEqual([]);
  });
});

describe("sessions rail rules", () => {
  const s = (id: number, fields: Partial<CoachSessionRecord>): CoachSessionRecord => ({ id, ...fields });

  test("titles: the new-session placeholder, fallbacks and untitled", () => {
    setLocale("en-US");
    expect(shownSessionTitle(s(1, { title: "新对话" }))).toBe("New chat");
    expect(shownSessionTitle(s(2, { title: "新对话", last_message_preview: "hello", label: "Label" }))).toBe("Label");
    expect(shownSessionTitle(s(3, { title: "新对话", last_message_preview: "hello" }))).toBe("hello");
    expect(shownSessionTitle(s(4, {}))).toBe("Untitled chat");
  });

  test("archived sessions are dropped; newest first; no time counts as newest", () => {
    const list = filterSessions(
      [
        s(1, { updated_at: "2026-12-01T00:00:00Z" }),
        s(2, { updated_at: "2026-12-03T00:00:00Z" }),
        s(3, {}),
        s(4, { isArchived: true }),
        s(5, { status: "deleted" }),
        s(6, { archived: false, status: "archived" }),
      ],
      "",
    );
    // An explicit archived=false wins over the status word.
    expect(list.map((x) => x.id)).toEqual([3, 6, 2, 1]);
  });

  test("day groups from local midnight", () => {
    const now = new Date(2026, 11, 14, 0, 30);
    const at = (d: number, h: number) => new Date(2026, 11, d, h).toISOString();
    const groups = groupSessions(
      [s(1, { updated_at: at(14, 0) }), s(2, { updated_at: at(13, 23) }), s(3, { updated_at: at(7, 1) }), s(4, { updated_at: at(6, 23) }), s(5, {})],
      now,
    );
    expect(groups.map((g) => [g.group, g.sessions.map((x) => x.id)])).toEqual([
      ["today", [1, 5]],
      ["yesterday", [2]],
      ["week", [3]],
      ["older", [4]],
    ]);
  });

  test("e-mail masking and the URL session id", () => {
    expect(maskEmail("player@example.com")).toBe("p***@example.com");
    expect(maskEmail("@x")).toBe("@x");
    expect(maskEmail("  ")).toBe("—");
    expect(urlSessionId(new URLSearchParams("sessionId=42"))).toBe(42);
    for (const bad of ["0", "042", "4a", ""]) expect(urlSessionId(new URLSearchParams(`sessionId=${bad}`))).toBeUndefined();
  });
});

describe("updates and release notes", () => {
  test("progress: total from Started, smoothed speed, finish", () => {
    let now = 0;
    const track = createProgressTracker(() => now);
    expect(track({ event: "Started", data: {} }).contentLength).toBeNull();
    track({ event: "Progress", data: { chunkLength: 1000 } });
    now = 1000;
    expect(track({ event: "Progress", data: { chunkLength: 2000 } }).bytesPerSecond).toBe(2000);
    now = 2000;
    const p = track({ event: "Progress", data: { chunkLength: 1000 } });
    expect(p.bytesPerSecond).toBeCloseTo(0.82 * 2000 + 0.18 * 1000);
    expect(p.downloadedBytes).toBe(4000);
    expect(track({ event: "Finished" })).toMatchObject({ finished: true, bytesPerSecond: 0 });
    expect(formatDownloadedMb(2.5 * 1048576)).toBe("2.5 MB");
    expect(formatDownloadSpeed(1048576)).toBe("1.0 MB/s");
  });

  test("the shipped version has a changelog entry; English shows English text", () => {
    const entry = findChangelogEntry(pkg.version)!;
    expect(entry).not.toBeNull();
    expect(CHANGELOG.versions[0].version).toBe(pkg.version);
    const item = entry.items[0];
    expect(splitChangelogItem(item, "en-US").main).toBe(item.en.split(" — ")[0]);
    expect(splitChangelogItem(item, "zh-CN").main).toBe(item.zh.split("——")[0]);
  });
});

describe("shared helpers", () => {
  test("coach-run-active notifies only on change; auth modes and relay profiles", () => {
    const seen = vi.fn();
    const off = subscribeCoachRunActive(seen);
    setCoachRunActive(true);
    setCoachRunActive(true);
    setCoachRunActive(false);
    off();
    expect(seen).toHaveBeenCalledTimes(2);
    expect(firstAuthMode(["oauth", "api_key"])).toBe("api_key");
    expect(firstAuthMode([])).toBe("api_key");
    expect(firstAuthMode(["device"])).toBe("device");
    expect(isOfficialRelayProfile({ kind: "builtin", provider_id: "mirelo-zandit-relay" })).toBe(true);
    expect(isOfficialRelayProfile({ kind: "custom_openai_compatible", provider_id: "mirelo-zandit-relay" })).toBe(false);
  });
});
