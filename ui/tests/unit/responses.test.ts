import { describe, expect, it } from "vitest";
import { readJson, ResponseShapeError } from "../../src/services/client";
import * as shape from "../../src/services/responses";
import * as api from "../../src/services/api";
import { CAPTURE_STATUS_UP, OPENAI_PROFILE } from "../support/answers";

// What a screen receives for an answer body: the checked value, or the error it shows for a failed call.
const receive = (body: unknown, schema: Parameters<typeof readJson>[1]) => readJson(Promise.resolve(new Response(JSON.stringify(body), { status: 200 })), schema);

const pack = {
  pack_id: "community-tracking",
  display_name: "Community tracking notes",
  valid: true,
  installed_at: "2026-12-10T08:00:00Z",
  has_mapping: true,
  author: "Tracking Guild",
  pack_version: "2.1.0",
};
const run = { id: 14, run_ref: "run:14", scenario: "VT Bounceshot", created_at: "2026-12-15T07:00:00Z", readiness_state: "pending_analysis" };

describe("answers checked where they arrive", () => {
  it.each([
    // product state
    [
      "a runtime up, onboarding done",
      shape.productState,
      { availability: "available", onboarding_completed: true },
      { availability: "available", onboarding_completed: true },
    ],
    [
      "a new user's product state",
      shape.productState,
      { availability: "available", onboarding_completed: false },
      { availability: "available", onboarding_completed: false },
    ],
    ["a runtime still starting, nothing else known", shape.productState, { availability: "starting" }, { availability: "starting", onboarding_completed: false }],
    [
      "onboarding marked done by a text",
      shape.productState,
      { availability: "available", onboarding_completed: "true" },
      { availability: "available", onboarding_completed: false },
    ],
    // knowledge packs
    ["a pack list", shape.knowledgePackList, { active: "community-tracking", packs: [pack] }, { active: "community-tracking", packs: [{ ...pack }] }],
    ["a new user's pack list", shape.knowledgePackList, { active: "official", packs: [] }, { active: "official", packs: [] }],
    [
      "a pack list with an item lacking its id, shown fields of other types, and no active pack",
      shape.knowledgePackList,
      { packs: [{ display_name: "no id" }, { pack_id: "p", display_name: 7, author: null, valid: "yes", pack_version: 3 }], extra: 1 },
      {
        active: "official",
        packs: [{ pack_id: "p", display_name: undefined, author: undefined, installed_at: undefined, pack_version: 3, valid: false, has_mapping: false }],
      },
    ],
    ["an import", shape.knowledgePackImport, { pack_id: "drills", pack_version: "1.0.0", warnings: [] }, { pack_id: "drills", pack_version: "1.0.0", warnings: [] }],
    ["an activation with warnings among other values", shape.knowledgePackWarnings, { warnings: ["mapping is old", 4, null] }, { warnings: ["mapping is old"] }],
    ["an activation without warnings", shape.knowledgePackWarnings, {}, { warnings: [] }],
    // runs and analyses
    ["a run list", shape.kovaakRunList, { runs: [run] }, { runs: [run] }],
    ["a new user's run list", shape.kovaakRunList, { runs: [] }, { runs: [] }],
    ["a run list with broken rows", shape.kovaakRunList, { runs: [null, { id: "14", run_ref: "run:14" }, { id: 3 }, run] }, { runs: [run] }],
    [
      "an analysis list, one without its reference",
      shape.analysisList,
      { sessions: [{ id: 2, analysis_ref: "analysis:2", status: "done" }, { id: 5, status: "running" }, { status: "done" }] },
      {
        sessions: [
          { id: 2, analysis_ref: "analysis:2", status: "done" },
          { id: 5, analysis_ref: "analysis:5", status: "running" },
        ],
      },
    ],
    ["a new user's analysis list", shape.analysisList, { sessions: [] }, { sessions: [] }],
    // coach conversations
    [
      "a conversation list, one row without a usable id",
      shape.coachSessionList,
      { sessions: [{ id: 3, kind: "primary", title: "Welcome", title_pending: false }, { id: "draft", title: "x" }, { id: 1.5 }] },
      { sessions: [{ id: 3, kind: "primary", title: "Welcome", title_pending: false }] },
    ],
    ["a new user's conversation list", shape.coachSessionList, { sessions: [] }, { sessions: [] }],
    ["a conversation made", shape.coachSessionMade, { id: 12 }, { id: 12 }],
    // introductory conversation
    [
      "an intro conversation held",
      shape.introSessionState,
      { created: true, has_messages: true, session_id: 1 },
      { created: true, has_messages: true, session_id: 1 },
    ],
    [
      "a new user's intro state",
      shape.introSessionState,
      { created: false, has_messages: false, session_id: null },
      { created: false, has_messages: false, session_id: null },
    ],
    ["a new user's intro state, nothing sent", shape.introSessionState, {}, { created: false, has_messages: false, session_id: undefined }],
    ["an intro conversation made", shape.introSessionMade, { session_id: 9 }, { session_id: 9 }],
    // usage
    [
      "usage records",
      shape.usageRecords,
      {
        month: { key: "2026-12", count: 42, input_tokens: 812340, output_tokens: 96120, cache_read_tokens: 402000 },
        records: [
          { timestamp: "2026-12-15T06:00:00Z", session_id: 1, session_title: "Coach", model: "gpt-5.1", usage: { input: 12000, output: 1400, cache_read: 6000 } },
        ],
      },
      {
        month: { key: "2026-12", count: 42, input_tokens: 812340, output_tokens: 96120, cache_read_tokens: 402000 },
        records: [
          { timestamp: "2026-12-15T06:00:00Z", session_id: 1, session_title: "Coach", model: "gpt-5.1", usage: { input: 12000, output: 1400, cache_read: 6000 } },
        ],
      },
    ],
    ["a new user's usage: no month yet, no records", shape.usageRecords, { month: null, records: [] }, { month: { count: 0 }, records: [] }],
    [
      "usage with a record of the wrong kind and odd fields",
      shape.usageRecords,
      { month: { key: "2026-12", count: "many" }, records: ["x", { session_title: 5, model: "m", usage: { input: "lots" } }] },
      {
        month: { key: "2026-12", count: 0, input_tokens: undefined, output_tokens: undefined, cache_read_tokens: undefined },
        records: [{ timestamp: undefined, session_title: undefined, model: "m", usage: { input: undefined, output: undefined, cache_read: undefined } }],
      },
    ],
  ])("%s", async (_name, schema, body, received) => {
    await expect(receive(body, schema)).resolves.toEqual(received);
  });

  it.each([
    ["a product state that is null", shape.productState, null],
    ["a pack list that is not an object", shape.knowledgePackList, null],
    ["a pack list given as a bare array", shape.knowledgePackList, [pack]],
    ["an import without the pack's id", shape.knowledgePackImport, { pack_version: "1.0.0", warnings: [] }],
    ["an import with an empty id", shape.knowledgePackImport, { pack_id: "" }],
    ["a run list that is a text", shape.kovaakRunList, "runs"],
    ["an analysis list that is null", shape.analysisList, null],
    ["an intro conversation made without an id", shape.introSessionMade, {}],
    ["an intro conversation made with id 0", shape.introSessionMade, { session_id: 0 }],
    ["an intro conversation made with a text id", shape.introSessionMade, { session_id: "9" }],
    ["usage that is a list", shape.usageRecords, []],
    ["a conversation made without an id", shape.coachSessionMade, { title: "新对话" }],
    ["a conversation list that is null", shape.coachSessionList, null],
  ])("%s fails as the error a failed call shows", async (_name, schema, body) => {
    const error = await receive(body, schema).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ResponseShapeError);
    expect(error).toMatchObject({ name: "ApiError_shape", message: "服务的回答无法识别，请稍后重试。" });
  });
});

/** Each row: the answer's body and what the caller receives; `null` as received means a ResponseShapeError. */
type Row = [name: string, body: unknown, received: unknown];
async function expectReceived(schema: Parameters<typeof readJson>[1], body: unknown, received: unknown) {
  const result = receive(body, schema);
  if (received === null) await expect(result).rejects.toMatchObject({ name: "ApiError_shape" });
  else await expect(result).resolves.toEqual(received);
}
const member = { member: true, user: { email: "player@example.com" }, pools: { monthly: { used: 120, limit: 1000 } } };
const noOutcome = { member: null, connection_ok: null, connection_message: null, user: null };

describe("member sign-in answers", () => {
  it.each<Row>([
    ["signed in", { ok: true, logged_in: true, me: member }, { ok: true, logged_in: true, me: member }],
    ["a new user, signed out", { ok: true, logged_in: false, me: null }, { ok: true, logged_in: false, me: null }],
    ["the member service unreachable", { ok: false, logged_in: true }, { ok: false, logged_in: true, me: null }],
    ["a record of the wrong kind", { ok: true, logged_in: true, me: "x" }, { ok: true, logged_in: true, me: null }],
    [
      "a user of the wrong kind",
      { ok: true, logged_in: true, me: { member: false, user: "p" } },
      { ok: true, logged_in: true, me: { member: false, user: undefined } },
    ],
    ["a status that is null", null, null],
  ])("status: %s", (_n, body, received) => expectReceived(shape.memberStatus, body, received));

  it.each<Row>([
    [
      "started",
      { ok: true, login_url: "https://account.invalid/login", message: null },
      { ok: true, login_url: "https://account.invalid/login", message: undefined },
    ],
    ["refused", { ok: false, message: "Too many sign-ins" }, { ok: false, login_url: undefined, message: "Too many sign-ins" }],
    ["a list", [], null],
  ])("login start: %s", (_n, body, received) => expectReceived(shape.memberLoginStart, body, received));

  it.each<Row>([
    [
      "nothing to finish",
      { outcome: "stopped", code: "no_pending", message: null, ...noOutcome },
      { outcome: "stopped", code: "no_pending", message: null, ...noOutcome },
    ],
    [
      "finished, connection failed",
      { outcome: "completed", code: null, member: true, user: { email: "p@x" }, connection_ok: false, connection_message: "relay down" },
      { outcome: "completed", code: null, message: undefined, member: true, user: { email: "p@x" }, connection_ok: false, connection_message: "relay down" },
    ],
    [
      "odd fields",
      { outcome: 3, connection_ok: "no", user: 5 },
      { outcome: undefined, code: undefined, message: undefined, connection_ok: undefined, connection_message: undefined, user: undefined },
    ],
    ["a text", "pending", null],
  ])("login poll: %s", (_n, body, received) => expectReceived(shape.memberLoginPoll, body, received));

  it.each<Row>([
    ["refused", { ok: false, code: "already_consumed", ...noOutcome }, { ok: false, code: "already_consumed", message: undefined, ...noOutcome }],
    [
      "exchanged",
      { ok: true, code: null, member: true, user: { email: "p@x" }, connection_ok: true, connection_message: null },
      { ok: true, code: null, message: undefined, member: true, user: { email: "p@x" }, connection_ok: true, connection_message: null },
    ],
    [
      "ok given as a text",
      { ok: "true" },
      { ok: false, code: undefined, message: undefined, connection_ok: undefined, connection_message: undefined, user: undefined },
    ],
  ])("ticket exchange: %s", (_n, body, received) => expectReceived(shape.memberExchange, body, received));

  it.each<Row>([
    ["passed", { ok: true, status: "ready", message: "Connected." }, { ok: true, status: "ready", message: "Connected." }],
    ["not signed in", { ok: false, status: "unconfigured", message: "Not signed in." }, { ok: false, status: "unconfigured", message: "Not signed in." }],
  ])("connection test: %s", (_n, body, received) => expectReceived(shape.memberTest, body, received));

  it.each<Row>([
    ["another profile takes over", { fallback_profile_id: 3 }, { fallback_profile_id: 3 }],
    ["no profile left", { fallback_profile_id: null }, { fallback_profile_id: null }],
    ["an id that is a text", { fallback_profile_id: "3" }, { fallback_profile_id: undefined }],
    ["null", null, null],
  ])("sign-out: %s", (_n, body, received) => expectReceived(shape.memberLogout, body, received));
});

const gpt = {
  model_id: "gpt-5.1",
  model_name: "GPT-5.1",
  reasoning: true,
  reasoning_efforts: ["low", "medium", "high"],
  context_window: 400000,
  max_tokens: 128000,
};
const openai = { provider_id: "openai", provider_name: "OpenAI", base_url: "https://api.openai.com/v1", auth_modes: ["api_key", "oauth"], models: [gpt] };
const profile = OPENAI_PROFILE;
const operation = {
  id: "op-7",
  profile_id: 1,
  status: "awaiting_input",
  retry_at: null,
  error: null,
  events: [
    { type: "auth_url", url: "https://auth.provider.invalid/authorize?op=op-7" },
    { type: "device_code", user_code: "MZ-4821", verification_uri: "https://auth.provider.invalid/device" },
  ],
  prompts: [{ prompt_id: "workspace", type: "select", message: "Choose a workspace", options: [{ id: "personal", label: "Personal" }] }],
};

describe("provider answers", () => {
  it.each<Row>([
    ["a catalog", { schema_version: "coach_provider_catalog.v1", providers: [openai] }, { schema_version: "coach_provider_catalog.v1", providers: [openai] }],
    ["an empty catalog", { providers: [] }, { providers: [] }],
    [
      "entries without ids dropped, missing facts read as null",
      {
        providers: [
          { provider_name: "no id" },
          null,
          { provider_id: "x", models: [{ model_name: "no id" }, { model_id: "" }, { model_id: "m", reasoning: "yes" }] },
        ],
      },
      {
        providers: [
          {
            provider_id: "x",
            provider_name: null,
            base_url: null,
            auth_modes: [],
            models: [{ model_id: "m", model_name: null, reasoning: false, reasoning_efforts: undefined, context_window: null, max_tokens: null }],
          },
        ],
      },
    ],
    ["a catalog that is a list", [openai], null],
  ])("catalog: %s", (_n, body, received) => expectReceived(shape.providerCatalog, body, received));

  it.each<Row>([
    ["one profile", { profiles: [profile] }, { profiles: [profile] }],
    ["a new user: no profiles", { profiles: [] }, { profiles: [] }],
    [
      "a profile without a usable id dropped, odd fields read as absent",
      {
        profiles: [
          { id: "1", name: "x" },
          { id: 2, name: 5, is_default: "true", model_id: null },
        ],
      },
      { profiles: [{ id: 2, name: undefined, is_default: false, model_id: null }] },
    ],
    ["profiles that are null", null, null],
  ])("profiles: %s", (_n, body, received) => expectReceived(shape.providerProfileList, body, received));

  it.each<Row>([
    ["ready", { status: "ready", profile_id: 1 }, { status: "ready", profile_id: 1 }],
    ["a new user: nothing configured", { status: "unconfigured", profile_id: null }, { status: "unconfigured", profile_id: null }],
    ["an id that is a text", { status: "ready", profile_id: "1" }, { status: "ready", profile_id: undefined }],
  ])("default status: %s", (_n, body, received) => expectReceived(shape.providerStatus, body, received));

  it.each<Row>([
    ["created", profile, profile],
    ["created without an id", { ...profile, id: undefined }, null],
  ])("profile made: %s", (_n, body, received) => expectReceived(shape.providerProfileMade, body, received));

  it.each<Row>([
    ["a passed test", { status: "ready", message: "Connected." }, { status: "ready", message: "Connected." }],
    [
      "a refused key",
      { status: "provider_auth_invalid", message: "The provider rejected the API key." },
      { status: "provider_auth_invalid", message: "The provider rejected the API key." },
    ],
  ])("connection test: %s", (_n, body, received) => expectReceived(shape.providerTest, body, received));

  it.each<Row>([
    ["a stored key", { api_key: "sk-standin-0000" }, { api_key: "sk-standin-0000" }],
    ["no key stored", { api_key: null }, { api_key: null }],
  ])("credential: %s", (_n, body, received) => expectReceived(shape.providerCredential, body, received));

  it.each<Row>([
    ["switched", { model: { model_id: "gpt-5.1-mini" } }, { model: { model_id: "gpt-5.1-mini" } }],
    ["no model said", {}, { model: undefined }],
  ])("model switch: %s", (_n, body, received) => expectReceived(shape.modelSwitched, body, received));

  it.each<Row>([
    ["offered models", { models: [gpt] }, { models: [gpt] }],
    ["none offered", { models: [] }, { models: [] }],
    ["no list", {}, { models: [] }],
  ])("custom models: %s", (_n, body, received) => expectReceived(shape.modelList, body, received));

  it.each<Row>([
    ["awaiting input", operation, { ...operation }],
    [
      "a failed operation with odd parts",
      { id: "op-8", status: "failed", events: [null, { type: "progress", message: 4 }], prompts: "none", retry_at: "soon", error: { message: "denied" } },
      { id: "op-8", status: "failed", events: [{ type: "progress", message: undefined }], prompts: [], retry_at: undefined, error: { message: "denied" } },
    ],
    [
      "an option id given as a number",
      { ...operation, prompts: [{ prompt_id: "p", options: [{ id: 2 }] }] },
      { ...operation, prompts: [{ prompt_id: "p", options: [{ id: "2" }] }] },
    ],
    ["an operation without its id", { status: "running" }, null],
  ])("authorisation: %s", (_n, body, received) => expectReceived(shape.authOperation, body, received));
});

const captureUp = CAPTURE_STATUS_UP;
const folders = {
  stats: { path: "/home/player/stats", matching_files: "found", matching_file_count: 128, source: "steam_library" },
  performance: { path: null, matching_files: "no_matching_files", matching_file_count: 0, source: "default" },
  watcher_status: "watching",
  activation: "active",
};

describe("capture and KovaaK's answers", () => {
  it.each<Row>([
    ["capturing", captureUp, captureUp],
    [
      "unavailable, with its reason",
      { availability: "unavailable", error: { message: "runtime down" }, telemetry_capture: null },
      { availability: "unavailable", error: { message: "runtime down" }, telemetry_capture: null },
    ],
    [
      "a switch state that is not a yes/no reads as unknown",
      { availability: "available", capture_enabled: "on", error: "boom", telemetry_capture: { run_cuts_in_flight: "2" } },
      {
        availability: "available",
        capture_enabled: undefined,
        error: undefined,
        telemetry_capture: { restart_exhausted: undefined, run_cuts_in_flight: undefined },
      },
    ],
    ["a status that is a text", "available", null],
  ])("capture status: %s", (_n, body, received) => expectReceived(shape.captureStatus, body, received));

  it.each<Row>([
    ["found folders", folders, folders],
    [
      "a new user: the game not found",
      {
        stats: { path: null, matching_files: "no_matching_files", matching_file_count: 0, source: "unavailable" },
        performance: null,
        watcher_status: "no_candidates",
      },
      {
        stats: { path: null, matching_files: "no_matching_files", matching_file_count: 0, source: "unavailable" },
        performance: undefined,
        watcher_status: "no_candidates",
      },
    ],
    ["folders that are null", null, null],
  ])("folders: %s", (_n, body, received) => expectReceived(shape.kovaakDirectories, body, received));

  it.each<[string, Parameters<typeof readJson>[1], unknown, unknown]>([
    ["connected", shape.kovaakConnection, { connected: true }, { connected: true }],
    ["a new user: not connected", shape.kovaakConnection, { connected: false }, { connected: false }],
    ["connected given as a text", shape.kovaakConnection, { connected: "yes" }, { connected: false }],
    [
      "scores",
      shape.kovaakScores,
      { availability: "available", observed_at: "2026-12-14T10:00:00Z" },
      { availability: "available", observed_at: "2026-12-14T10:00:00Z" },
    ],
    ["a new user: no scores yet", shape.kovaakScores, { availability: "unavailable", observed_at: null }, { availability: "unavailable", observed_at: null }],
    ["telemetry", shape.externalTelemetry, { activation: "failed" }, { activation: "failed" }],
    ["telemetry that is a list", shape.externalTelemetry, [], null],
  ])("%s", (_n, schema, body, received) => expectReceived(schema, body, received));
});

describe("storage and calibration answers", () => {
  const categories = { analysis_artifacts_bytes: 52428800, run_video_bytes: 1932735283, run_raw_bytes: 0, incomplete_recovery_bytes: 0, orphan_quarantine_bytes: 0 };
  const item = {
    item_ref: "incomplete/2026-12-13T20-14-05Z",
    size_bytes: 104857600,
    created_at: "2026-12-13T20:14:05Z",
    reason: "interrupted_finalization",
    removable: true,
    impact: { message: "Removes 100 MB of footage from an interrupted run." },
  };
  it.each<[string, Parameters<typeof readJson>[1], unknown, unknown]>([
    ["usage", shape.storageUsage, { categories, total_bytes: 1985163683 }, { categories, total_bytes: 1985163683 }],
    ["a new user's usage", shape.storageUsage, { categories: {}, total_bytes: 0 }, { categories: {}, total_bytes: 0 }],
    ["a total that is a text", shape.storageUsage, { total_bytes: "1 GB" }, { total_bytes: undefined }],
    ["incomplete captures", shape.incompleteCaptures, { items: [item] }, { items: [item] }],
    ["a new user: none", shape.incompleteCaptures, { items: [] }, { items: [] }],
    [
      "an item without its impact",
      shape.incompleteCaptures,
      { items: [{ item_ref: "x", removable: "yes", impact: "gone" }] },
      { items: [{ item_ref: "x", removable: false, impact: undefined }] },
    ],
    [
      "cleanup never run",
      shape.cleanupSettings,
      { enabled: false, limit_bytes: 10737418240, last_run: null },
      { enabled: false, limit_bytes: 10737418240, last_run: null },
    ],
    [
      "cleanup that removed files, one of unknown size",
      shape.cleanupSettings,
      { enabled: true, limit_bytes: 2147483648, last_run: { removed: [{ bytes: 500 }, { bytes: "?" }, null] } },
      { enabled: true, limit_bytes: 2147483648, last_run: { removed: [{ bytes: 500 }, { bytes: 0 }, { bytes: 0 }] } },
    ],
    ["cleanup that is null", shape.cleanupSettings, null, null],
    [
      "a calibration",
      shape.calibrationProfile,
      { configured: true, values: { cm_per_360: 34.6, fov: 103 } },
      { configured: true, values: { cm_per_360: 34.6, fov: 103 } },
    ],
    [
      "a new user: no calibration",
      shape.calibrationProfile,
      { configured: false, values: { cm_per_360: null, fov: null } },
      { configured: false, values: { cm_per_360: null, fov: null } },
    ],
    [
      "a value that is a text",
      shape.calibrationProfile,
      { configured: true, values: { cm_per_360: "34" } },
      { configured: true, values: { cm_per_360: null, fov: null } },
    ],
  ])("%s", (_n, schema, body, received) => expectReceived(schema, body, received));
});

describe("coach run answers", () => {
  const event = (sequence: number) => ({ sequence, type: "tool", code: "started", event_ref: `evt:${sequence}`, payload: {} });
  it.each<Row>([
    [
      "a run just started, its events in order",
      { run_ref: "agent_run:4", session_id: 7, status: "running", latest_sequence: 2, events: [event(2), event(1)], error: null },
      { run_ref: "agent_run:4", session_id: 7, status: "running", latest_sequence: 2, events: [event(1), event(2)], error: null },
    ],
    ["a run with nothing new", { run_ref: "agent_run:4", status: "succeeded", events: [] }, { run_ref: "agent_run:4", status: "succeeded", events: [] }],
    [
      "events without a sequence dropped, no status read as none",
      { run_ref: "agent_run:4", events: [{ type: "text" }, null, event(3)] },
      { run_ref: "agent_run:4", status: "", events: [event(3)] },
    ],
    ["a reference of another kind", { run_ref: "run:4", status: "running", events: [] }, null],
    ["no reference", { status: "running" }, null],
  ])("%s", (_n, body, received) => expectReceived(shape.coachRun, body, received));
});

describe("a run's event stream, checked where it arrives as the answers are", () => {
  const tool = (payload: unknown) => JSON.stringify({ event: { sequence: 5, type: "tool", payload } });
  it.each([
    [
      "a tool event",
      tool({ command_name: "analysis.get", duration_ms: 1200, args_preview: "{}" }),
      { command_name: "analysis.get", duration_ms: 1200, args_preview: "{}" },
    ],
    // JSON reads 1e999 as Infinity: a duration that is no number of milliseconds reads as absent.
    ["a duration that is not finite", tool({ duration_ms: 1e999 }).replace("null", "1e999"), {}],
    ["fields of the wrong type", tool({ command_name: 7, duration_ms: "5", warning_or_error: "bad", state: null }), {}],
    ["a warning's message", tool({ warning_or_error: { message: "slow" } }), { warning_or_error: { message: "slow" } }],
    ["a payload that is not an object", tool("text"), undefined],
  ])("activity: %s", (_n, data, payload) => {
    const event = api.readRunActivity(data);
    expect(event?.sequence).toBe(5);
    const shown = Object.fromEntries(Object.entries(event?.payload ?? {}).filter(([, v]) => v !== undefined));
    expect(event?.payload === undefined ? undefined : shown).toEqual(payload);
  });

  it.each([
    ["not JSON", "{broken"],
    ["an event without a sequence", JSON.stringify({ event: { type: "tool" } })],
    ["a sequence that is a text", JSON.stringify({ event: { sequence: "5" } })],
    ["no event", JSON.stringify({ sequence: 5 })],
    ["null", "null"],
  ])("activity dropped: %s", (_n, data) => {
    expect(api.readRunActivity(data)).toBeNull();
  });

  it.each([
    ["thinking and text", JSON.stringify({ thinking_text: "hmm", text: "Hi" }), { thinking_text: "hmm", text: "Hi" }],
    ["text of the wrong type", JSON.stringify({ thinking_text: 3, text: ["Hi"] }), {}],
    ["not JSON", "Hi", null],
  ])("partial: %s", (_n, data, received) => {
    const partial = api.readRunPartial(data);
    expect(partial && Object.fromEntries(Object.entries(partial).filter(([, v]) => v !== undefined))).toEqual(received);
  });
});

describe("coach session answers", () => {
  const said = { id: 1, role: "assistant", content: "Welcome back!", created_at: "2026-12-15T07:00:00Z", presentation: null, interrupted: false, stopped: false };
  it.each<Row>([
    [
      "a session with its messages and analyses",
      { id: 1, messages: [said], analysis_session_ids: [1], analysis_refs: [{ id: 1, attached_at: "2026-12-15T06:55:00Z" }], deep_read_analysis_session_ids: [] },
      { id: 1, messages: [said], analysis_session_ids: [1], analysis_refs: [{ id: 1, attached_at: "2026-12-15T06:55:00Z" }], deep_read_analysis_session_ids: [] },
    ],
    [
      "a new user's empty session",
      { id: 3, messages: [] },
      { id: 3, messages: [], analysis_session_ids: [], analysis_refs: [], deep_read_analysis_session_ids: [] },
    ],
    [
      "messages of another role, without text or id dropped; ids that are not positive dropped",
      {
        messages: [
          { ...said, role: "system" },
          { ...said, content: null },
          { ...said, id: "1" },
          { ...said, id: 2, created_at: undefined },
        ],
        analysis_session_ids: [0, -1, 2.5, "3", 4],
        analysis_refs: [null, { id: "1" }, { id: 5 }],
      },
      { messages: [{ ...said, id: 2, created_at: "" }], analysis_session_ids: [4], analysis_refs: [{ id: 5 }], deep_read_analysis_session_ids: [] },
    ],
    ["a session that is null", null, null],
  ])("%s", (_n, body, received) => expectReceived(shape.coachSessionRead, body, received));
});

describe("analysis answers", () => {
  const segment = { segment_id: "seg-1", segment_kind: "worst", playback: { availability: "available", relative_start_ms: 1500, relative_end_ms: 3200 } };
  it.each<[string, Parameters<typeof readJson>[1], unknown, unknown]>([
    ["a record from a run", shape.analysisRecord, { id: 1, status: "done", kovaak_run_id: 11 }, { id: 1, status: "done", kovaak_run_id: 11 }],
    ["a record without a run", shape.analysisRecord, { id: 2, kovaak_run_id: null }, { id: 2, kovaak_run_id: null }],
    ["a run id that is a text", shape.analysisRecord, { id: 2, kovaak_run_id: "11" }, { id: 2, kovaak_run_id: null }],
    ["a record that is a list", shape.analysisRecord, [], null],
    [
      "evidence segments",
      shape.evidenceSegments,
      { schema_version: "frontend_evidence_segments.v1", video_availability: "available", segments: [segment] },
      { schema_version: "frontend_evidence_segments.v1", video_availability: "available", segments: [segment] },
    ],
    ["no segments", shape.evidenceSegments, { segments: [] }, { segments: [] }],
    [
      "a segment without playback, a start given as a text",
      shape.evidenceSegments,
      { segments: [{ segment_id: 3 }, { ...segment, playback: { availability: "available", relative_start_ms: "1500", relative_end_ms: 3200 } }] },
      {
        segments: [
          { segment_id: 3, segment_kind: undefined, playback: {} },
          { ...segment, playback: { availability: "available", relative_start_ms: undefined, relative_end_ms: 3200 } },
        ],
      },
    ],
  ])("%s", (_n, schema, body, received) => expectReceived(schema, body, received));
});

describe("current training answers", () => {
  const item = {
    display_name: "Pasu Voltaic Easy",
    status: "active",
    practice_condition: "Smooth tracking",
    dose_guardrail: "3 runs",
    retest: "After 5 days",
    scenario_availability: "available",
  };
  it.each<Row>([
    [
      "a plan",
      { schema_version: "current_training.v1", availability: "available", reason: null, items: [item] },
      { record: { availability: "available", reason: "", items: [item] } },
    ],
    [
      "a new user: no plan yet",
      { schema_version: "current_training.v1", availability: "available", reason: "no_current_plan", items: [] },
      { record: { availability: "available", reason: "no_current_plan", items: [] } },
    ],
    [
      "blank texts read as none, items that are not records dropped",
      { schema_version: "current_training.v1", items: [null, { display_name: "  ", status: 3, extra: 1 }] },
      {
        record: {
          availability: "",
          reason: "",
          items: [{ display_name: null, status: "3", practice_condition: null, dose_guardrail: null, retest: null, scenario_availability: "" }],
        },
      },
    ],
    ["another schema version: unreadable", { schema_version: "current_training.v2", items: [item] }, { record: null }],
    ["a plan that is a list", [item], null],
  ])("%s", (_n, body, received) => expectReceived(shape.currentTraining, body, received));
});
