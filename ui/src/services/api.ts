// Every endpoint of the two companion programs that the UI calls, as one named operation each.
import {
  KnowledgePackImportError,
  getDesktopRuntimeConnection,
  jsonBody,
  readBlob,
  readJson,
  readNothing,
  readStreamed,
  runtimeFetch,
  sidecarFetch,
  apiErrorFromResponse,
  type RequestOptions,
} from "./client";
import { noteMemberLoginStarted } from "./memberLogin";
import { writeCachedOnboardingFlag } from "./onboardingFlag";
import * as shape from "./responses";

type Opts = Pick<RequestOptions, "signal">;
type Json = Record<string, unknown>;

/** Ids placed in a path must be positive integers; anything else never reaches a URL. */
export function pathId(id: unknown): string {
  const n = typeof id === "string" && /^[1-9][0-9]*$/.test(id) ? Number(id) : id;
  if (typeof n !== "number" || !Number.isSafeInteger(n) || n <= 0) throw new Error(`Invalid id: ${String(id)}`);
  return String(n);
}

/** A free-text reference (run ref, operation id, pack id, item ref) as one encoded path segment. */
export function pathRef(ref: unknown): string {
  if (typeof ref !== "string" || ref.length === 0) throw new Error("Invalid reference");
  return encodeURIComponent(ref);
}

const desktop = (o: Opts = {}): RequestOptions => ({ ...o, desktopOnly: true });
const get = (o?: RequestOptions) => [{}, o] as const;

// ---- product state and capture ----

export const getProductState = (o?: Opts) => readJson(runtimeFetch("/api/product-state", ...get(o)), shape.productState);
export async function completeOnboarding(o?: Opts) {
  const answer = await readJson(
    runtimeFetch("/api/product-state/onboarding", { method: "POST", ...jsonBody({ completed: true, completion_kind: "connected" }) }, desktop(o)),
    shape.productState,
  );
  // Keeps the fast start-up redirect from sending a user who just finished back to onboarding.
  if (answer.availability === "available") writeCachedOnboardingFlag(true);
  return answer;
}
export const getCaptureStatus = (o?: Opts) => readJson(runtimeFetch("/api/capture-status", {}, desktop(o)), shape.captureStatus);

// ---- analyses ----

export const listSessions = (o?: Opts) => readJson(runtimeFetch("/api/sessions", ...get(o)), shape.analysisList);
export const getHistorySessions = listSessions;
export const getSession = (id: number, o?: Opts) => readJson(runtimeFetch(`/api/sessions/${pathId(id)}`, ...get(o)), shape.analysisRecord);
export const getAnalysisEvidenceSegments = (id: number, o?: Opts) =>
  readJson(runtimeFetch(`/api/sessions/${pathId(id)}/evidence-segments`, ...get(o)), shape.evidenceSegments);
export const getAnalysisVideoBlob = (id: number, o?: Opts) => readBlob(runtimeFetch(`/api/sessions/${pathId(id)}/video`, ...get(o)));

// ---- KovaaK runs and data sources ----

export const listKovaakRuns = (o?: Opts) => readJson(runtimeFetch("/api/kovaak-runs", {}, desktop(o)), shape.kovaakRunList);
export const deleteKovaakRun = (id: number, o?: Opts) => readNothing(runtimeFetch(`/api/kovaak-runs/${pathId(id)}`, { method: "DELETE" }, desktop(o)));
export const removeRunEvidence = (id: number, kind: "video" | "raw", o?: Opts) => {
  if (kind !== "video" && kind !== "raw") throw new Error("Invalid evidence kind");
  return readNothing(runtimeFetch(`/api/kovaak-runs/${pathId(id)}/evidence/${kind}`, { method: "DELETE" }, desktop(o)));
};
export const getKovaaKLocalDirectories = (o?: Opts) => readJson(runtimeFetch("/api/kovaak-local-directories", {}, desktop(o)), shape.kovaakDirectories);
export const saveKovaaKLocalDirectories = (body: { stats_dir: string; performance_dir: string }, o?: Opts) =>
  readJson(runtimeFetch("/api/kovaak-local-directories", { method: "PUT", ...jsonBody(body) }, desktop(o)), shape.kovaakDirectories);
export const getExternalTelemetry = (o?: Opts) => readJson(runtimeFetch("/api/external-telemetry", {}, desktop(o)), shape.externalTelemetry);
export const getKovaaKConnection = (o?: Opts) => readJson(runtimeFetch("/api/kovaak-connection", ...get(o)), shape.kovaakConnection);
export const saveKovaaKConnection = (steamProfile: string, o?: Opts) =>
  readNothing(runtimeFetch("/api/kovaak-connection", { method: "PUT", ...jsonBody({ steam_profile: steamProfile, identity_consent: true }) }, o));
export const deleteKovaaKConnection = (o?: Opts) => readNothing(runtimeFetch("/api/kovaak-connection", { method: "DELETE" }, o));
export const refreshKovaaKConnection = (o?: Opts) => readNothing(runtimeFetch("/api/kovaak-connection/refresh", { method: "POST" }, o));
export const getKovaaKScores = (o?: Opts) => readJson(runtimeFetch("/api/kovaak-scores", ...get(o)), shape.kovaakScores);

// ---- storage and calibration ----

export const getStorage = (o?: Opts) => readJson(runtimeFetch("/api/storage", {}, desktop(o)), shape.storageUsage);
export const listIncompleteCaptures = (o?: Opts) => readJson(runtimeFetch("/api/storage/incomplete", {}, desktop(o)), shape.incompleteCaptures);
export const removeIncompleteCapture = (itemRef: string, o?: Opts) =>
  readNothing(runtimeFetch(`/api/storage/incomplete/${pathRef(itemRef)}`, { method: "DELETE" }, desktop(o)));
export type RevealTarget = { kind: "run_video"; run_id: number } | { kind: "run_raw"; run_id: number } | { kind: "incomplete_capture"; item_ref: string };
export const revealStorageItem = (target: RevealTarget, o?: Opts) =>
  readNothing(runtimeFetch("/api/storage/reveal", { method: "POST", ...jsonBody(target) }, desktop(o)));
export const getAnalysisCleanupSettings = (o?: Opts) => readJson(runtimeFetch("/api/storage/analysis-cleanup", {}, desktop(o)), shape.cleanupSettings);
export const GIB = 1073741824;
export const saveAnalysisCleanupSettings = (enabled: boolean, limitGib: number, o?: Opts) => {
  if (!Number.isFinite(limitGib) || limitGib < 1) throw new Error("Invalid limit");
  return readJson(
    runtimeFetch("/api/storage/analysis-cleanup", { method: "PUT", ...jsonBody({ enabled, limit_bytes: Math.round(limitGib * GIB) }) }, desktop(o)),
    shape.cleanupSettings,
  );
};
export const getCalibrationProfile = (o?: Opts) => readJson(runtimeFetch("/api/calibration-profile", ...get(o)), shape.calibrationProfile);
export const saveCalibrationProfile = (values: { cm_per_360: number | null; fov: number | null }, o?: Opts) =>
  readJson(
    runtimeFetch("/api/calibration-profile", { method: "PUT", ...jsonBody({ schema_version: "calibration_profile_update.v1", ...values }) }, o),
    shape.calibrationProfile,
  );
export const deleteCalibrationProfile = (o?: Opts) => readJson(runtimeFetch("/api/calibration-profile", { method: "DELETE" }, o), shape.calibrationProfile);

// ---- knowledge packs and training ----

export const getKnowledgePacks = (o?: Opts) => readJson(runtimeFetch("/api/knowledge-packs", {}, desktop(o)), shape.knowledgePackList);
export async function importKnowledgePack(sourcePath: string, o?: Opts) {
  const response = await runtimeFetch("/api/knowledge-packs/import", { method: "POST", ...jsonBody({ source_path: sourcePath }) }, desktop(o));
  if (response.status === 422) {
    let code = "knowledge_pack_rejected";
    let details: string[] = [];
    try {
      const body = (await response.json()) as { error_code?: unknown; details?: unknown };
      if (typeof body.error_code === "string") code = body.error_code;
      if (Array.isArray(body.details)) details = body.details.filter((d): d is string => typeof d === "string");
    } catch {
      // unreadable refusal: defaults
    }
    throw new KnowledgePackImportError(code, details);
  }
  return readJson(Promise.resolve(response), shape.knowledgePackImport);
}
export const activateKnowledgePack = (active: string, o?: Opts) =>
  readJson(runtimeFetch("/api/knowledge-packs/activate", { method: "POST", ...jsonBody({ active }) }, desktop(o)), shape.knowledgePackWarnings);
export const uninstallKnowledgePack = (packId: string, o?: Opts) =>
  readJson(runtimeFetch(`/api/knowledge-packs/${pathRef(packId)}`, { method: "DELETE" }, desktop(o)), shape.knowledgePackList);
export const getCurrentTraining = (o?: Opts) => readJson(runtimeFetch("/api/current-training", ...get(o)), shape.currentTraining);
export const deleteCurrentTraining = (o?: Opts) => readNothing(runtimeFetch("/api/current-training", { method: "DELETE" }, o));

// ---- coach sessions and runs ----

export const listCoachSessions = (o?: Opts) => readJson(sidecarFetch("/v1/sessions", ...get(o)), shape.coachSessionList);
export const createCoachSession = (title?: string, o?: Opts) => {
  const trimmed = title?.trim();
  return readJson(sidecarFetch("/v1/sessions", { method: "POST", ...jsonBody(trimmed ? { title: trimmed } : {}) }, o), shape.coachSessionMade);
};
export const getCoachSession = (id: number, o?: Opts) => readJson(sidecarFetch(`/v1/sessions/${pathId(id)}`, ...get(o)), shape.coachSessionRead);
export const updateCoachSession = (id: number, patch: { status: "archived" }, o?: Opts) =>
  readNothing(sidecarFetch(`/v1/sessions/${pathId(id)}`, { method: "PATCH", ...jsonBody(patch) }, o));
export const deleteCoachSession = (id: number, o?: Opts) => readNothing(sidecarFetch(`/v1/sessions/${pathId(id)}`, { method: "DELETE" }, o));
export const getIntroSession = (o?: Opts) => readJson(sidecarFetch("/coach/intro-session", ...get(o)), shape.introSessionState);
export const createIntroSession = (o?: Opts) => readJson(sidecarFetch("/coach/intro-session", { method: "POST" }, o), shape.introSessionMade);

export interface CoachUiAction {
  interaction_id: string;
  message_id: string;
  segment_id: string;
  message: string;
}
export interface CoachRunRequest {
  content: string;
  session_id?: number | null;
  context_refs?: string[];
  ui_action?: CoachUiAction;
}
export const createCoachAgentRun = (req: CoachRunRequest, o?: Opts) => {
  const body: Json = { schema_version: "coach_agent_run_request.v1", content: req.content };
  if (req.session_id != null) body.session_id = Number(pathId(req.session_id));
  if (req.context_refs && req.context_refs.length > 0) body.context_refs = req.context_refs;
  if (req.ui_action) body.ui_action = { schema_version: "coach_ui_action.v1", ...req.ui_action, kind: "to_assistant" };
  return readJson(sidecarFetch("/v1/agent-runs", { method: "POST", ...jsonBody(body) }, o), shape.coachRun);
};
export const getCoachAgentRun = (runRef: string, eventsSince?: number, o?: Opts) => {
  const query = eventsSince !== undefined && Number.isSafeInteger(eventsSince) && eventsSince >= 0 ? `?events_since=${eventsSince}` : "";
  return readJson(sidecarFetch(`/v1/agent-runs/${pathRef(runRef)}${query}`, ...get(o)), shape.coachRun);
};
export const stopCoachAgentRun = (runRef: string, o?: Opts) =>
  readJson(sidecarFetch(`/v1/agent-runs/${pathRef(runRef)}/stop`, { method: "POST" }, o), shape.coachRun);
export const retryCoachAgentRun = (runRef: string, o?: Opts) =>
  readJson(sidecarFetch(`/v1/agent-runs/${pathRef(runRef)}/retry`, { method: "POST" }, o), shape.coachRun);
export async function getCoachAgentRunStreamUrl(runRef: string): Promise<string> {
  const connection = await getDesktopRuntimeConnection();
  return `${connection.sidecarUrl}/v1/agent-runs/${pathRef(runRef)}/stream?desktop_token=${encodeURIComponent(connection.token)}`;
}

/** A "partial" message of a run's stream, checked as it arrives; null when unreadable. */
export const readRunPartial = (data: unknown) => readStreamed(data, shape.runStreamPartial);
/** The event an "activity" message of a run's stream carries, checked as it arrives; null when unreadable. */
export const readRunActivity = (data: unknown) => readStreamed(data, shape.runStreamActivity);

/** Merges an incremental run answer into the held run (events unique by sequence, sorted). */
export function mergeCoachRun(held: shape.CoachRun | null, answer: shape.CoachRun): shape.CoachRun {
  if (!held || held.run_ref !== answer.run_ref) return answer;
  const bySequence = new Map<number, shape.RunEvent>();
  for (const e of [...held.events, ...answer.events]) {
    if (!bySequence.has(e.sequence)) bySequence.set(e.sequence, e);
  }
  const events = Array.from(bySequence.values()).sort((a, b) => a.sequence - b.sequence);
  return { ...answer, events };
}
export function nextEventsSince(run: shape.CoachRun): number {
  if (typeof run.latest_sequence === "number") return run.latest_sequence;
  return run.events[run.events.length - 1]?.sequence ?? 0;
}

// ---- providers and models ----

export const getProviderCatalog = (o?: Opts) => readJson(sidecarFetch("/v1/providers/catalog", ...get(o)), shape.providerCatalog);
export const refreshProviderCatalog = (o?: Opts) => readJson(sidecarFetch("/v1/providers/catalog/refresh", { method: "POST" }, o), shape.providerCatalog);
export const getProviderAuthCapabilities = (o?: Opts) => readJson(sidecarFetch("/v1/provider-auth/capabilities", ...get(o)), shape.providerAuthCapabilities);
export const listProviderProfiles = (o?: Opts) => readJson(sidecarFetch("/v1/provider-profiles", ...get(o)), shape.providerProfileList);
export const getDefaultProviderStatus = (o?: Opts) => readJson(sidecarFetch("/v1/provider-profiles/status", ...get(o)), shape.providerStatus);
export const createProviderProfile = (body: Json, o?: Opts) =>
  readJson(sidecarFetch("/v1/provider-profiles", { method: "POST", ...jsonBody(body) }, o), shape.providerProfileMade);
export const updateProviderProfile = (id: number, body: Json, o?: Opts) =>
  readNothing(sidecarFetch(`/v1/provider-profiles/${pathId(id)}`, { method: "PUT", ...jsonBody(body) }, o));
export const deleteProviderProfile = (id: number, o?: Opts) => readNothing(sidecarFetch(`/v1/provider-profiles/${pathId(id)}`, { method: "DELETE" }, o));
export const setDefaultProviderProfile = (id: number, o?: Opts) => readNothing(sidecarFetch(`/v1/provider-profiles/${pathId(id)}/default`, { method: "POST" }, o));
export const testProviderProfile = (id: number, o?: Opts) =>
  readJson(sidecarFetch(`/v1/provider-profiles/${pathId(id)}/test`, { method: "POST" }, o), shape.providerTest);
export const testProviderProfileDraft = (body: Json, o?: Opts) =>
  readJson(sidecarFetch("/v1/provider-profiles/test", { method: "POST", ...jsonBody({ ...body, model_id: "", is_default: false }) }, o), shape.providerTest);
export const switchProviderModel = (modelId: string, reasoningEffort?: string | null, o?: Opts) => {
  const body: Json = { schema_version: "coach_provider_model_switch.v1", model_id: modelId };
  if (reasoningEffort !== undefined) body.reasoning_effort = reasoningEffort;
  return readJson(sidecarFetch("/v1/provider-profiles/model", { method: "POST", ...jsonBody(body) }, o), shape.modelSwitched);
};
export const setProviderApiKey = (id: number, apiKey: string, o?: Opts) =>
  readNothing(sidecarFetch(`/v1/provider-profiles/${pathId(id)}/auth/api-key`, { method: "PUT", ...jsonBody({ api_key: apiKey }) }, o));
export const getProviderCredential = (id: number, o?: Opts) =>
  readJson(sidecarFetch(`/v1/provider-profiles/${pathId(id)}/auth/credential`, ...get(o)), shape.providerCredential);
export const authorizeProviderProfile = (id: number, o?: Opts) =>
  readJson(sidecarFetch(`/v1/provider-profiles/${pathId(id)}/auth/authorize`, { method: "POST", ...jsonBody({ mode: "oauth" }) }, o), shape.authOperation);
export const takeProviderAuthResult = (id: number, operationId: string, o?: Opts) =>
  readNothing(sidecarFetch(`/v1/provider-profiles/${pathId(id)}/auth/take-result`, { method: "POST", ...jsonBody({ operation_id: operationId }) }, o));
export const getProviderAuthOperation = (op: string, o?: Opts) => readJson(sidecarFetch(`/v1/auth/operations/${pathRef(op)}`, ...get(o)), shape.authOperation);
export const retryProviderAuthOperation = (op: string, o?: Opts) =>
  readJson(sidecarFetch(`/v1/auth/operations/${pathRef(op)}/retry`, { method: "POST" }, o), shape.authOperation);
export const submitProviderAuthInput = (op: string, promptId: string, value: string, o?: Opts) =>
  readJson(sidecarFetch(`/v1/auth/operations/${pathRef(op)}/input`, { method: "POST", ...jsonBody({ prompt_id: promptId, value }) }, o), shape.authOperation);
export const cancelProviderAuthOperation = (op: string, o?: Opts) =>
  readJson(sidecarFetch(`/v1/auth/operations/${pathRef(op)}`, { method: "DELETE" }, o), shape.authOperation);
export const listStoredCustomProviderModels = (profileId: number, o?: Opts) =>
  readJson(sidecarFetch("/v1/provider-profiles/custom/models", { method: "POST", ...jsonBody({ profile_id: Number(pathId(profileId)) }) }, o), shape.modelList);

export type CustomProtocol = "openai-completions" | "anthropic-messages";
export interface DiscoveryResult {
  protocol: CustomProtocol;
  kind: "custom_openai_compatible" | "custom_anthropic_compatible";
  models: shape.CatalogModel[];
}
export async function discoverCustomProviderModels(req: { base_url: string; api_key: string }, o?: Opts): Promise<DiscoveryResult> {
  const protocols: CustomProtocol[] = ["openai-completions", "anthropic-messages"];
  const settled = await Promise.allSettled(
    protocols.map((protocol) =>
      readJson(sidecarFetch("/v1/provider-profiles/custom/models", { method: "POST", ...jsonBody({ ...req, protocol }) }, o), shape.modelList),
    ),
  );
  const kept: DiscoveryResult[] = [];
  settled.forEach((s, i) => {
    if (s.status !== "fulfilled") return;
    const protocol = protocols[i];
    kept.push({
      protocol,
      kind: protocol === "anthropic-messages" ? "custom_anthropic_compatible" : "custom_openai_compatible",
      models: s.value.models,
    });
  });
  if (kept.length === 0) throw new Error("Custom Provider protocol discovery failed");
  return kept.find((k) => k.models.length > 0) ?? kept[0];
}

// ---- member sign-in and usage ----

export const fetchMemberStatus = (o?: Opts) => readJson(sidecarFetch("/v1/provider-profiles/member/me", ...get(o)), shape.memberStatus);
export async function startMemberLogin(o?: Opts) {
  const answer = await readJson(sidecarFetch("/v1/provider-profiles/member/login/start", { method: "POST" }, o), shape.memberLoginStart);
  // Only a sign-in started on this device may later be finished by a sign-in link.
  if (answer.ok) noteMemberLoginStarted();
  return answer;
}
export const pollMemberLogin = (o?: Opts) => readJson(sidecarFetch("/v1/provider-profiles/member/poll", { method: "POST" }, o), shape.memberLoginPoll);
export const exchangeMemberTicket = (ticket: string | null, dc: string | null, o?: Opts) =>
  readJson(sidecarFetch("/v1/provider-profiles/member/exchange", { method: "POST", ...jsonBody({ ticket, dc }) }, o), shape.memberExchange);
export const testMemberConnection = (o?: Opts) => readJson(sidecarFetch("/v1/provider-profiles/member/test", { method: "POST" }, o), shape.memberTest);
export const logoutMemberAccount = (o?: Opts) => readJson(sidecarFetch("/v1/provider-profiles/member/logout", { method: "POST" }, o), shape.memberLogout);
export const getCoachUsageRecords = (limit?: number, o?: Opts) => {
  const query = limit !== undefined && Number.isSafeInteger(limit) && limit > 0 ? `?limit=${limit}` : "";
  return readJson(sidecarFetch(`/v1/usage/records${query}`, ...get(o)), shape.usageRecords);
};

// ---- introductory conversation ----

export interface IntroSessionResult {
  sessionId: number;
  created: boolean;
}
export async function ensureIntroSession(o?: Opts): Promise<IntroSessionResult> {
  const existing = await getIntroSession(o);
  if (existing.created && existing.has_messages && existing.session_id != null) {
    return { sessionId: existing.session_id, created: false };
  }
  const made = await createIntroSession(o);
  return { sessionId: made.session_id, created: !existing.created };
}
