// The shape of each answer the companion programs give, checked once as it arrives (see readJson).
// Lists keep the items that have what the screens need and drop the rest, as the screens always did;
// a field the screens only show reads as absent when it has the wrong type; a missing field that an
// operation cannot do without makes the whole answer a ResponseShapeError.
import * as z from "zod/mini";

/** A list whose items that fail `item` are dropped; anything but an array reads as empty. */
function listOf<T>(item: z.ZodMiniType<T>) {
  return z.pipe(
    z.catch(z.array(z.unknown()), []),
    z.transform((items: unknown[]) =>
      items.flatMap((raw) => {
        const checked = item.safeParse(raw);
        return checked.success ? [checked.data] : [];
      }),
    ),
  );
}

/** A text the screens only show: anything else reads as absent. */
const shownText = z.catch(z.optional(z.string()), undefined);
/** A yes/no the screens test with `=== true`. */
const flag = z.pipe(
  z.optional(z.unknown()),
  z.transform((value) => value === true),
);
/** Texts of a list, others dropped (warnings, details). */
const texts = z.pipe(
  z.catch(z.array(z.unknown()), []),
  z.transform((items: unknown[]) => items.filter((item): item is string => typeof item === "string")),
);
const positiveId = z.number().check(z.int(), z.positive());

// ---- product state ----

/** Whether the local runtime is up, and whether this user finished onboarding. */
export const productState = z.looseObject({ availability: shownText, onboarding_completed: flag });

// ---- analyses and runs (history, coach) ----

/** A recorded KovaaK's run: the history and settings screens read further fields as they need. */
export const kovaakRun = z.looseObject({ id: z.number(), run_ref: z.string() });
export type KovaakRun = z.infer<typeof kovaakRun>;
export const kovaakRunList = z.looseObject({ runs: listOf(kovaakRun) });

/** An analysis; one without its own reference is named after its id. */
export type Analysis = Record<string, unknown> & { id: number; analysis_ref: string };
export const analysis = z.pipe(
  z.looseObject({ id: z.number(), analysis_ref: z.catch(z.optional(z.string()), undefined) }),
  z.transform((value): Analysis => ({ ...value, analysis_ref: value.analysis_ref ?? `analysis:${value.id}` })),
);
export const analysisList = z.looseObject({ sessions: listOf(analysis) });

// ---- coach conversations ----

/** A conversation of the sessions rail; the rail reads its other fields as it needs. */
export const coachSession = z.looseObject({ id: positiveId });
export const coachSessionList = z.looseObject({ sessions: listOf(coachSession) });
export const coachSessionMade = z.looseObject({ id: positiveId });

// ---- knowledge packs ----

export const knowledgePack = z.object({
  pack_id: z.string(),
  display_name: shownText,
  author: shownText,
  pack_version: z.catch(z.optional(z.union([z.string(), z.number()])), undefined),
  installed_at: shownText,
  valid: flag,
  has_mapping: flag,
});
export type KnowledgePack = z.infer<typeof knowledgePack>;
export const knowledgePackList = z.object({ active: z.catch(z.string(), "official"), packs: listOf(knowledgePack) });
export type KnowledgePackList = z.infer<typeof knowledgePackList>;
export const knowledgePackImport = z.object({
  pack_id: z.string().check(z.minLength(1)),
  pack_version: z.catch(z.optional(z.union([z.string(), z.number()])), undefined),
  warnings: texts,
});
export const knowledgePackWarnings = z.object({ warnings: texts });

// ---- introductory conversation ----

export const introSessionState = z.object({
  created: flag,
  has_messages: flag,
  session_id: z.catch(z.optional(z.nullable(positiveId)), undefined),
});
export const introSessionMade = z.object({ session_id: positiveId });

// ---- member usage ----

const tokenCount = z.catch(z.optional(z.number()), undefined);
export const usageRecord = z.looseObject({
  timestamp: shownText,
  session_title: shownText,
  model: shownText,
  usage: z.catch(z.optional(z.looseObject({ input: tokenCount, output: tokenCount, cache_read: tokenCount })), undefined),
});
export type UsageRecord = z.infer<typeof usageRecord>;
export const usageRecords = z.object({
  month: z.catch(
    z.looseObject({ key: shownText, count: z.catch(z.number(), 0), input_tokens: tokenCount, output_tokens: tokenCount, cache_read_tokens: tokenCount }),
    { count: 0 },
  ),
  records: listOf(usageRecord),
});
export type UsageRecords = z.infer<typeof usageRecords>;

// ---- member sign-in ----

/** A text the screens test against a known word, or null; anything else reads as absent. */
const shownNullableText = z.catch(z.optional(z.nullable(z.string())), undefined);
/** A yes/no the screens compare with `false` (null means not tested). */
const maybeFlag = z.catch(z.optional(z.nullable(z.boolean())), undefined);

/** Signed in only with `ok` and `logged_in` and a record in `me`. */
const memberMe = z.looseObject({ user: z.catch(z.optional(z.looseObject({ email: shownText })), undefined) });
export type MemberMe = z.infer<typeof memberMe>;
export const memberStatus = z.looseObject({ ok: flag, logged_in: flag, me: z.catch(z.nullable(memberMe), null) });
export const memberLoginStart = z.looseObject({ ok: flag, login_url: shownText, message: shownText });
const memberOutcome = {
  code: shownNullableText,
  message: shownNullableText,
  member: z.optional(z.unknown()),
  user: z.catch(z.optional(z.nullable(z.looseObject({ email: z.optional(z.unknown()) }))), undefined),
  connection_ok: maybeFlag,
  connection_message: shownNullableText,
};
export const memberLoginPoll = z.looseObject({ outcome: shownNullableText, ...memberOutcome });
export type MemberLoginPoll = z.infer<typeof memberLoginPoll>;
export const memberExchange = z.looseObject({ ok: flag, ...memberOutcome });
export type MemberOutcome = z.infer<typeof memberLoginPoll> | z.infer<typeof memberExchange>;
export const memberTest = z.looseObject({ ok: flag, status: shownNullableText, message: shownNullableText });
export const memberLogout = z.looseObject({ fallback_profile_id: z.catch(z.optional(z.nullable(positiveId)), undefined) });

// ---- providers and models ----

/** Texts of a list, others dropped; absent when the answer has no list. */
const someTexts = z.pipe(
  z.optional(z.unknown()),
  z.transform((value) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : undefined)),
);
const nonEmptyText = z.string().check(z.minLength(1));
const textOrNull = z.catch(z.nullable(z.string()), null);
const numberOrNull = z.catch(z.nullable(z.number()), null);
/** A model the catalog or a custom endpoint offers; one without its id is dropped. */
const catalogModel = z.object({
  model_id: nonEmptyText,
  model_name: textOrNull,
  reasoning: flag,
  reasoning_efforts: someTexts,
  context_window: numberOrNull,
  max_tokens: numberOrNull,
});
export type CatalogModel = z.infer<typeof catalogModel>;
export const modelList = z.looseObject({ models: listOf(catalogModel) });
const catalogProvider = z.object({ provider_id: nonEmptyText, provider_name: textOrNull, base_url: textOrNull, auth_modes: texts, models: listOf(catalogModel) });
export type CatalogProvider = z.infer<typeof catalogProvider>;
export const providerCatalog = z.looseObject({ providers: listOf(catalogProvider) });
export type ProviderCatalog = z.infer<typeof providerCatalog>;
export const providerAuthCapabilities = z.looseObject({ providers: listOf(z.object({ provider_id: nonEmptyText, auth_modes: texts })) });

/** A provider profile; its id goes into paths, so a profile without a usable one is dropped. */
export const providerProfile = z.looseObject({
  id: positiveId,
  name: shownText,
  kind: shownText,
  provider_id: shownNullableText,
  base_url: shownNullableText,
  model_id: shownNullableText,
  reasoning_effort: shownNullableText,
  is_default: flag,
  status: shownText,
});
export type ProviderProfile = z.infer<typeof providerProfile>;
export const providerProfileList = z.looseObject({ profiles: listOf(providerProfile) });
export const providerProfileMade = providerProfile;
export const providerStatus = z.looseObject({ status: shownText, profile_id: z.catch(z.optional(z.nullable(positiveId)), undefined) });
/** A connection test: its status word and the service's message. */
export const providerTest = z.looseObject({ status: shownText, message: shownNullableText });
export const modelSwitched = z.looseObject({ model: z.catch(z.optional(z.looseObject({ model_id: shownText })), undefined) });
export const providerCredential = z.looseObject({ api_key: shownNullableText });

const authEvent = z.looseObject({ type: shownText, url: shownText, user_code: shownText, verification_uri: shownText, message: shownText });
const authPrompt = z.looseObject({
  prompt_id: shownText,
  type: shownText,
  message: shownText,
  options: listOf(z.looseObject({ id: z.pipe(z.union([z.string(), z.number()]), z.transform(String)), label: shownText })),
});
/** An authorisation operation as the service last reported it. */
export const authOperation = z.looseObject({
  id: z.string(),
  status: shownText,
  events: listOf(authEvent),
  prompts: listOf(authPrompt),
  retry_at: z.catch(z.optional(z.nullable(z.number())), undefined),
  error: z.catch(z.optional(z.nullable(z.looseObject({ message: shownText }))), undefined),
});
export type AuthOperation = z.infer<typeof authOperation>;

// ---- capture, KovaaK's folders and connection ----

/** A yes/no whose absence the screens show as unknown. */
const maybeYes = z.catch(z.optional(z.boolean()), undefined);
const someNumber = z.catch(z.optional(z.number()), undefined);
const messageRecord = z.catch(z.optional(z.nullable(z.looseObject({ message: shownText }))), undefined);

export const captureStatus = z.looseObject({
  availability: shownText,
  error: messageRecord,
  capture_enabled: maybeYes,
  platform_supported: maybeYes,
  raw_input_permission: shownText,
  kovaak_process_present: maybeYes,
  runtime_health: shownText,
  telemetry_capture: z.catch(z.optional(z.nullable(z.looseObject({ restart_exhausted: maybeYes, run_cuts_in_flight: someNumber }))), undefined),
});
export type CaptureStatus = z.infer<typeof captureStatus>;
export const externalTelemetry = z.looseObject({ activation: shownText });
export type ExternalTelemetry = z.infer<typeof externalTelemetry>;

const directoryEntry = z.catch(
  z.optional(z.looseObject({ path: shownNullableText, matching_files: shownText, matching_file_count: someNumber, source: shownText })),
  undefined,
);
export const kovaakDirectories = z.looseObject({ stats: directoryEntry, performance: directoryEntry, watcher_status: shownText, activation: shownText });
export type KovaakDirectories = z.infer<typeof kovaakDirectories>;
export const kovaakConnection = z.looseObject({ connected: flag });
export const kovaakScores = z.looseObject({ availability: shownText, observed_at: shownNullableText });
export type KovaakScores = z.infer<typeof kovaakScores>;

// ---- storage and calibration ----

export const storageUsage = z.looseObject({ categories: z.optional(z.unknown()), total_bytes: someNumber });
export type StorageUsage = z.infer<typeof storageUsage>;
const incompleteCapture = z.looseObject({
  item_ref: shownText,
  size_bytes: someNumber,
  created_at: shownText,
  reason: shownText,
  removable: flag,
  impact: messageRecord,
});
export type IncompleteCapture = z.infer<typeof incompleteCapture>;
export const incompleteCaptures = z.looseObject({ items: listOf(incompleteCapture) });
/** What the last cleanup removed: every item counts, a size that is not a number counts as 0. */
const removedItems = z.pipe(
  z.optional(z.unknown()),
  z.transform((value) =>
    Array.isArray(value)
      ? value.map((item: unknown) => ({ bytes: typeof (item as { bytes?: unknown } | null)?.bytes === "number" ? (item as { bytes: number }).bytes : 0 }))
      : undefined,
  ),
);
export const cleanupSettings = z.looseObject({
  enabled: flag,
  limit_bytes: someNumber,
  last_run: z.catch(z.optional(z.nullable(z.looseObject({ removed: removedItems }))), undefined),
});
export type CleanupSettings = z.infer<typeof cleanupSettings>;
export const calibrationProfile = z.looseObject({
  configured: flag,
  values: z.catch(z.optional(z.nullable(z.looseObject({ cm_per_360: numberOrNull, fov: numberOrNull }))), undefined),
});
export type CalibrationProfile = z.infer<typeof calibrationProfile>;

// ---- coach runs ----

/** What the work stream reads of an event's payload; other keys pass through unread. */
export interface RunEventPayload {
  command_name?: string;
  tool_name?: string;
  tool_call_id?: string;
  topic?: string;
  state?: string;
  args_preview?: string;
  result_preview?: string;
  /** Finite. */
  duration_ms?: number;
  warning_or_error?: { message?: string } | null;
  [key: string]: unknown;
}

export interface RunEvent {
  sequence: number;
  type?: string;
  code?: string | null;
  payload?: RunEventPayload | null;
  created_at?: string;
  event_ref?: string | null;
  phase?: string | null;
  message?: string | null;
}

export interface RunError {
  domain?: string;
  code?: string;
  message?: string;
  retryable?: boolean;
}

export interface CoachRun {
  run_ref: string;
  session_id?: number;
  status: string;
  phase?: string;
  created_at?: string;
  events: RunEvent[];
  latest_sequence?: number;
  partial_text?: string;
  partial_presentation?: Record<string, unknown> | null;
  error?: RunError | null;
  analysis_refs?: string[];
  deep_read_analysis_refs?: string[];
  [key: string]: unknown;
}

const runEventPayload = z.looseObject({
  command_name: shownText,
  tool_name: shownText,
  tool_call_id: shownText,
  topic: shownText,
  state: shownText,
  args_preview: shownText,
  result_preview: shownText,
  duration_ms: z.catch(z.optional(z.number()), undefined),
  warning_or_error: z.catch(z.optional(z.nullable(z.looseObject({ message: shownText }))), undefined),
});

/** One event of a run, from an answer or from the run's stream: without a sequence it is dropped. */
const runEvent = z.looseObject({
  sequence: z.number(),
  type: shownText,
  code: shownText,
  phase: shownText,
  created_at: shownText,
  event_ref: shownText,
  message: shownText,
  payload: z.catch(z.optional(z.nullable(runEventPayload)), undefined),
});

/** A run: its reference names an agent run; events without a sequence are dropped, the rest in order. */
export const coachRun = z.pipe(
  z.looseObject({ run_ref: z.string().check(z.startsWith("agent_run:")), status: z.catch(z.string(), ""), events: listOf(runEvent) }),
  z.transform((run) => ({ ...run, events: [...run.events].sort((a, b) => a.sequence - b.sequence) }) as CoachRun),
);

/** A run stream's "partial" message: the reply so far (the presentation is checked where it is shown). */
export const runStreamPartial = z.looseObject({ thinking_text: shownText, text: shownText, presentation: z.optional(z.unknown()) });
export type RunStreamPartial = z.infer<typeof runStreamPartial>;
/** A run stream's "activity" message: one event. */
export const runStreamActivity = z.pipe(
  z.looseObject({ event: runEvent }),
  z.transform((message) => message.event as RunEvent),
);

// ---- coach conversations: one session ----

export interface Message {
  id: number;
  role: "user" | "assistant";
  content: string;
  created_at: string;
  presentation?: unknown;
  interrupted?: boolean;
  stopped?: boolean;
  legacy_session_id?: unknown;
}

export interface AnalysisRef {
  id: number;
  attached_at?: unknown;
}

/** Positive ids of a list, others dropped. */
const positiveIds = z.pipe(
  z.catch(z.array(z.unknown()), []),
  z.transform((items: unknown[]) => items.filter((n): n is number => typeof n === "number" && Number.isSafeInteger(n) && n > 0)),
);
/** A session's messages (those with an id, a role and a text) and the analyses attached to it. */
export const coachSessionRead = z.looseObject({
  messages: listOf(
    z.pipe(
      z.looseObject({ id: z.number(), role: z.enum(["user", "assistant"]), content: z.string(), created_at: z.catch(z.string(), "") }),
      z.transform((message) => message as Message),
    ),
  ),
  analysis_session_ids: positiveIds,
  analysis_refs: listOf(z.looseObject({ id: z.number() })),
  deep_read_analysis_session_ids: positiveIds,
});
export type CoachSessionRead = z.infer<typeof coachSessionRead>;

// ---- an analysis and its evidence ----

/** An analysis record: the analysis presenter reads its result; the run it came from is a positive id or none. */
export const analysisRecord = z.looseObject({ kovaak_run_id: z.catch(z.nullable(positiveId), null) });
/** Evidence segments: a segment plays only with a known start and end. */
export const evidenceSegments = z.looseObject({
  segments: listOf(
    z.looseObject({
      segment_id: z.optional(z.unknown()),
      segment_kind: shownText,
      playback: z.catch(z.looseObject({ availability: shownText, relative_start_ms: someNumber, relative_end_ms: someNumber }), {}),
    }),
  ),
});
export type EvidenceSegments = z.infer<typeof evidenceSegments>;

// ---- current training ----

export interface TrainingItem {
  display_name: string | null;
  status: string;
  practice_condition: string | null;
  dose_guardrail: string | null;
  retest: string | null;
  scenario_availability: string;
}
export interface TrainingRecord {
  availability: string;
  reason: string;
  items: TrainingItem[];
}

/** A text the chip shows, or null when there is none. */
const trainingText = z.pipe(
  z.optional(z.unknown()),
  z.transform((value) => (typeof value === "string" && value.trim() ? value : null)),
);
/** A word the chip compares; anything else reads as the empty word. */
const word = z.pipe(
  z.optional(z.unknown()),
  z.transform((value) => String(value ?? "")),
);
const trainingItem = z.looseObject({
  display_name: trainingText,
  status: word,
  practice_condition: trainingText,
  dose_guardrail: trainingText,
  retest: trainingText,
  scenario_availability: word,
});
/** The current training plan; an answer of another schema version has no record (it is unreadable). */
export const currentTraining = z.pipe(
  z.looseObject({ schema_version: z.optional(z.unknown()), availability: word, reason: word, items: listOf(trainingItem) }),
  z.transform((answer): { record: TrainingRecord | null } => ({
    record:
      answer.schema_version === "current_training.v1"
        ? {
            availability: answer.availability,
            reason: answer.reason,
            items: answer.items.map(({ display_name, status, practice_condition, dose_guardrail, retest, scenario_availability }) => ({
              display_name,
              status,
              practice_condition,
              dose_guardrail,
              retest,
              scenario_availability,
            })),
          }
        : null,
  })),
);
export type CurrentTraining = z.infer<typeof currentTraining>;
