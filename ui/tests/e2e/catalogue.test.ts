// @vitest-environment jsdom
// Every operation of the endpoint catalogue against the stand-in companion programs, through the real
// client (headers, token, error mapping); plus the stand-ins' token check, CORS and test controls.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import * as api from "../../src/services/api";
import { resetDesktopRuntimeConnection } from "../../src/services/client";
import { setLocale } from "../../src/services/i18n";
import { noteMemberLoginStarted } from "../../src/services/memberLogin";
import { startStandins, type Standins } from "../support/standins";

const ORIGIN = "http://127.0.0.1:1";
let standins: Standins;

beforeAll(async () => {
  standins = await startStandins(ORIGIN);
  (window as unknown as { __MZ_IPC__: unknown }).__MZ_IPC__ = {
    invoke: async (command: string) =>
      command === "desktop_runtime_connection" ? { baseUrl: standins.runtimeUrl, token: standins.token, sidecarUrl: standins.sidecarUrl } : null,
    listen: async () => () => {},
  };
});

afterAll(() => standins?.stop());

beforeEach(async () => {
  resetDesktopRuntimeConnection();
  setLocale("en-US");
  await Promise.all([standins.control("runtime", "reset"), standins.control("sidecar", "reset")]);
});

describe("catalogue against the stand-ins", () => {
  test("local runtime operations", async () => {
    expect((await api.getProductState()).availability).toBe("available");
    expect((await api.completeOnboarding()).availability).toBe("available");
    expect(localStorage.getItem("mirelo-zandit.onboarding.completed")).toBe("1");
    expect(typeof (await api.getCaptureStatus()).capture_enabled).toBe("boolean");
    const { sessions } = await api.listSessions();
    const id = sessions[0].id as number;
    expect((await api.getSession(id)).result).toMatchObject({ schema_version: "analysis_result.v2" });
    expect((await api.getAnalysisEvidenceSegments(id)).schema_version).toBe("frontend_evidence_segments.v1");
    expect((await api.getAnalysisVideoBlob(id)).size).toBeGreaterThan(0);
    const { runs } = await api.listKovaakRuns();
    await api.removeRunEvidence(runs[0].id as number, "video");
    await api.deleteKovaakRun(runs[0].id as number);
    expect((await api.listKovaakRuns()).runs).toHaveLength(runs.length - 1);
    expect((await api.getKovaaKLocalDirectories()).stats).toMatchObject({ source: "steam_library", matching_files: "found", matching_file_count: 128 });
    expect((await api.saveKovaaKLocalDirectories({ stats_dir: "/s", performance_dir: "/p" })).activation).toBe("active");
    expect((await api.getExternalTelemetry()).activation).toBe("active");
    await api.saveKovaaKConnection("https://steamcommunity.com/id/player");
    expect((await api.getKovaaKConnection()).connected).toBe(true);
    await api.refreshKovaaKConnection();
    expect((await api.getKovaaKScores()).availability).toBe("available");
    await api.deleteKovaaKConnection();
    expect(Object.keys((await api.getStorage()).categories as object)).toHaveLength(5);
    const { items } = await api.listIncompleteCaptures();
    await api.revealStorageItem({ kind: "incomplete_capture", item_ref: items[0].item_ref as string });
    await api.removeIncompleteCapture(items[0].item_ref as string);
    expect((await api.getAnalysisCleanupSettings()).enabled).toBe(false);
    expect((await api.saveAnalysisCleanupSettings(true, 1.5)).limit_bytes).toBe(Math.round(1.5 * api.GIB));
    expect((await api.saveCalibrationProfile({ cm_per_360: 30, fov: null })).configured).toBe(true);
    expect((await api.deleteCalibrationProfile()).configured).toBe(false);
    expect((await api.getCalibrationProfile()).configured).toBe(false);
    const imported = await api.importKnowledgePack("/packs/my-pack");
    await api.activateKnowledgePack(imported.pack_id as string);
    expect((await api.getKnowledgePacks()).active).toBe(imported.pack_id);
    expect((await api.uninstallKnowledgePack(imported.pack_id as string)).active).toBe("official");
    expect((await api.getCurrentTraining()).record?.items.map((i) => i.display_name)).toEqual(["Pasu Voltaic Easy", "1w4ts Reload"]);
    await api.deleteCurrentTraining();
  });

  test("coach sidecar operations", async () => {
    const created = await api.createCoachSession();
    expect((await api.listCoachSessions()).sessions.some((s) => s.id === created.id)).toBe(true);
    expect((await api.getCoachSession(created.id)).messages).toEqual([]);
    await api.updateCoachSession(created.id, { status: "archived" });
    await api.deleteCoachSession(created.id);
    await expect(api.getCoachSession(created.id)).rejects.toMatchObject({ name: "ApiError_404", message: "This analysis record was not found." });
    expect(await api.ensureIntroSession()).toEqual({ sessionId: 1, created: false });

    const run = await api.createCoachAgentRun({ content: "How was my last run?", session_id: 1, context_refs: ["analysis:1"] });
    const ref = run.run_ref as string;
    expect((await api.getCoachAgentRun(ref, 1)).events).toHaveLength(1);
    await expect(api.retryCoachAgentRun(ref)).rejects.toMatchObject({ name: "ApiError_409" });
    expect((await api.stopCoachAgentRun(ref)).status).toBe("stopped");
    expect((await api.retryCoachAgentRun(ref)).status).toBe("running");
    const stream = await fetch(await api.getCoachAgentRunStreamUrl(ref));
    const text = await stream.text();
    expect(stream.headers.get("content-type")).toContain("text/event-stream");
    expect(text).toContain("event: partial");
    expect(text.trim().endsWith("event: done\ndata: {}")).toBe(true);

    expect((await api.getProviderCatalog()).schema_version).toBe("coach_provider_catalog.v1");
    const providerIds = ["mirelo-zandit-relay", "openai", "anthropic"];
    expect(((await api.refreshProviderCatalog()).providers as { provider_id: string }[]).map((p) => p.provider_id)).toEqual(providerIds);
    expect((await api.getProviderAuthCapabilities()).providers).toEqual([
      { provider_id: "mirelo-zandit-relay", auth_modes: ["member"] },
      { provider_id: "openai", auth_modes: ["api_key", "oauth"] },
      { provider_id: "anthropic", auth_modes: ["api_key"] },
    ]);
    expect((await api.getDefaultProviderStatus()).status).toBe("ready");
    const profile = await api.createProviderProfile({
      name: "Local",
      kind: "custom_openai_compatible",
      base_url: "http://127.0.0.1:9/v1",
      model_id: "m",
      api_key: "sk-12345678",
      is_default: false,
    });
    const pid = profile.id as number;
    await api.updateProviderProfile(pid, { name: "Local 2" });
    await api.setProviderApiKey(pid, "sk-abcdefgh");
    expect((await api.getProviderCredential(pid)).api_key).toBe("sk-abcdefgh");
    expect((await api.testProviderProfile(pid)).status).toBe("ready");
    expect((await api.testProviderProfileDraft({ name: "x", kind: "builtin", api_key: "short" })).status).not.toBe("ready");
    await api.setDefaultProviderProfile(pid);
    expect((await api.switchProviderModel("local-qwen-32b", null)).model).toEqual({ model_id: "local-qwen-32b" });
    expect((await api.listStoredCustomProviderModels(pid)).models).toHaveLength(1);
    expect((await api.discoverCustomProviderModels({ base_url: "http://127.0.0.1:9/v1", api_key: "k" })).kind).toBe("custom_openai_compatible");
    const op = await api.authorizeProviderProfile(pid);
    const opId = op.id as string;
    expect((await api.getProviderAuthOperation(opId)).status).toBe("awaiting_input");
    const prompt = (op.prompts as { prompt_id: string }[])[0];
    expect((await api.submitProviderAuthInput(opId, prompt.prompt_id, "personal")).status).toBe("succeeded");
    await api.takeProviderAuthResult(pid, opId);
    expect((await api.retryProviderAuthOperation(opId)).status).toBe("running");
    expect((await api.cancelProviderAuthOperation(opId)).status).toBe("cancelled");
    await api.deleteProviderProfile(pid);

    expect((await api.fetchMemberStatus()).logged_in).toBe(false);
    noteMemberLoginStarted();
    expect((await api.startMemberLogin()).login_url).toMatch(/^https:/);
    expect((await api.pollMemberLogin()).outcome).toBe("pending");
    expect((await api.exchangeMemberTicket("t-1", "dc-1")).ok).toBe(true);
    expect((await api.fetchMemberStatus()).me).toMatchObject({ member: true });
    expect((await api.testMemberConnection()).ok).toBe(true);
    expect((await api.logoutMemberAccount()).fallback_profile_id).toBe(1);
    expect((await api.getCoachUsageRecords(50)).records).toHaveLength(50);
  });
});

describe("stand-in behaviour", () => {
  test("the token is required, except for preflights and the health check", async () => {
    expect((await fetch(`${standins.runtimeUrl}/api/product-state`)).status).toBe(401);
    expect((await fetch(`${standins.sidecarUrl}/v1/sessions`, { headers: { "X-Mirelo-Zandit-Desktop-Token": "0".repeat(64) } })).status).toBe(401);
    expect((await fetch(`${standins.runtimeUrl}/health`)).status).toBe(200);
    const preflight = await fetch(`${standins.sidecarUrl}/v1/sessions`, { method: "OPTIONS", headers: { Origin: ORIGIN } });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get("access-control-allow-origin")).toBe(ORIGIN);
    expect(preflight.headers.get("access-control-allow-headers")).toContain("X-Mirelo-Zandit-Desktop-Token");
    const stranger = await fetch(`${standins.sidecarUrl}/v1/sessions`, { method: "OPTIONS", headers: { Origin: "http://evil.example" } });
    expect(stranger.headers.get("access-control-allow-origin")).toBeNull();
  });

  test("scripted answers: errors with their codes, delays and a limited count", async () => {
    await standins.control("runtime", "script", {
      method: "GET",
      path: "/api/storage",
      status: 429,
      body: { detail: { code: "service_overloaded" } },
      times: 1,
      delay_ms: 150,
    });
    const started = Date.now();
    await expect(api.getStorage()).rejects.toMatchObject({ name: "ApiError_429", message: "The service is busy. Try again shortly." });
    expect(Date.now() - started).toBeGreaterThanOrEqual(150);
    await expect(api.getStorage()).resolves.toHaveProperty("total_bytes");

    await standins.control("runtime", "script", {
      path: "/api/knowledge-packs/import",
      status: 422,
      body: { error_code: "pack_invalid", details: ["no manifest"] },
      times: -1,
    });
    await expect(api.importKnowledgePack("/x")).rejects.toMatchObject({ name: "KnowledgePackImportError", errorCode: "pack_invalid" });
    await standins.control("sidecar", "script", {
      path_regex: "^/v1/agent-runs/[^/]+/retry$",
      status: 409,
      body: { detail: { code: "invalid_status", args: { status: "running" } } },
    });
    await expect(api.retryCoachAgentRun("agent_run:9")).rejects.toMatchObject({ message: "Only failed analyses can be retried; the current status is running" });
    await expect(api.getSession(999)).rejects.toMatchObject({ name: "ApiError_404" });
  });

  test("the request log shows what the UI sent, and scripted event streams play out", async () => {
    await api.getProductState();
    const log = (await standins.control("runtime", "requests")) as { requests: { path: string; headers: Record<string, string> }[] };
    expect(log.requests.at(-1)).toMatchObject({ path: "/api/product-state", headers: { "x-user-id": "desktop-local", "x-locale": "en-US" } });

    const run = await api.createCoachAgentRun({ content: "hi" });
    await standins.control("sidecar", "stream", {
      run_ref: run.run_ref,
      interval_ms: 10,
      events: [{ event: "activity", data: { event: { sequence: 9, type: "status" } } }, { event: "done" }],
    });
    const text = await (await fetch(await api.getCoachAgentRunStreamUrl(run.run_ref as string))).text();
    expect(text).toBe('event: activity\ndata: {"event": {"sequence": 9, "type": "status"}}\n\nevent: done\ndata: {}\n\n');
  });
});
