// Pure rules of the settings sections: section routing, size formats, status wording and form checks.
import type { Translate, TextKey } from "../services/i18n";

export type SectionId = "general" | "llm-provider" | "knowledge" | "capture" | "performance" | "kovaak" | "storage";

export const SECTIONS: ReadonlyArray<{ id: SectionId; label: TextKey; note: TextKey }> = [
  { id: "general", label: "settings.nav.general", note: "settings.section.generalNote" },
  { id: "llm-provider", label: "settings.nav.llmProvider", note: "settings.providerSection.note" },
  { id: "knowledge", label: "settings.nav.knowledge", note: "settings.knowledgeSection.note" },
  { id: "capture", label: "settings.nav.capture", note: "settings.capture.note" },
  { id: "performance", label: "settings.nav.performance", note: "settings.performance.note" },
  { id: "kovaak", label: "settings.nav.kovaak", note: "settings.kovaakSection.note" },
  { id: "storage", label: "settings.nav.storage", note: "settings.storage.note" },
];

const HASH_ALIASES: Record<string, SectionId> = {
  general: "general",
  profile: "general",
  theme: "general",
  "app-update": "general",
  "llm-provider": "llm-provider",
  knowledge: "knowledge",
  capture: "capture",
  advanced: "capture",
  "external-telemetry": "capture",
  performance: "performance",
  kovaak: "kovaak",
  "kovaak-directories": "kovaak",
  storage: "storage",
};

/** The section a URL fragment opens (with or without its "#"); anything unlisted opens general. */
export function sectionForHash(hash: string): SectionId {
  const key = hash.startsWith("#") ? hash.slice(1) : hash;
  return Object.prototype.hasOwnProperty.call(HASH_ALIASES, key) ? HASH_ALIASES[key] : "general";
}

function scaledSize(value: unknown, units: readonly string[]): string {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  const index = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const scaled = n / 1024 ** index;
  return `${index === 0 ? Math.round(scaled).toString() : scaled.toFixed(1)} ${units[index]}`;
}

/** Sizes of the usage panel, the cleanup rows and the migration progress (up to GB). */
export function formatUsageBytes(value: unknown): string {
  return scaledSize(value, ["B", "KB", "MB", "GB"]);
}

// ---- storage location ----

export interface MigrationRecord {
  phase?: unknown;
  movedEntries?: unknown;
  pendingEntries?: unknown;
  totalBytes?: unknown;
  copiedBytes?: unknown;
  error?: unknown;
  sourceRoot?: unknown;
  /** Set when a move was given up: the names the next start brings back from the abandoned target. */
  returnEntries?: unknown;
}

export interface StorageLocationStatus {
  effectiveRoot?: unknown;
  defaultRoot?: unknown;
  customRoot?: unknown;
  restartRequired?: unknown;
  migration?: MigrationRecord | null;
}

/** Longest failure reason shown from the worker's own text; the rest is in the run logs. */
export const MAX_REASON_CHARS = 160;

const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);
const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function migrationFailureReason(error: unknown, t: Translate): string {
  const text = typeof error === "string" ? error : "";
  if (text.startsWith("insufficient_space")) return t("settings.storage.location.failureSpace");
  if (text.startsWith("source_missing")) return t("settings.storage.location.failureSourceMissing");
  if (text.startsWith("target_unavailable")) return t("settings.storage.location.failureTarget");
  // Any other reason is the worker's own text (for instance "runs: copy sub: …"): worth more than "unknown".
  const own = text.replace(/\s+/g, " ").trim();
  if (!own) return t("settings.storage.location.failureUnknown");
  return own.length > MAX_REASON_CHARS ? `${own.slice(0, MAX_REASON_CHARS)}…` : own;
}

const withoutTrailingSlash = (path: string) => path.replace(/\/+$/, "") || path;
const sameRoot = (a: unknown, b: unknown) => typeof a === "string" && typeof b === "string" && a !== "" && withoutTrailingSlash(a) === withoutTrailingSlash(b);

/**
 * The migration line under the current location, or null when there is no migration record.
 * `effectiveRoot` is the root this run uses: a failed move from it with nothing moved was dropped.
 */
export function migrationLine(migration: MigrationRecord | null | undefined, t: Translate, effectiveRoot?: unknown): { text: string; failed: boolean } | null {
  if (!migration || typeof migration !== "object") return null;
  const phase = migration.phase;
  const returning = count(migration.returnEntries) > 0;
  if (phase === "planned" && returning)
    return { text: t("settings.storage.location.migrationReturning", { reason: migrationFailureReason(migration.error, t) }), failed: true };
  if (
    phase === "failed" &&
    !returning &&
    count(migration.movedEntries) === 0 &&
    count(migration.pendingEntries) === 0 &&
    sameRoot(migration.sourceRoot, effectiveRoot)
  )
    return { text: t("settings.storage.location.migrationDropped", { reason: migrationFailureReason(migration.error, t) }), failed: true };
  if (phase === "planned") return { text: t("settings.storage.location.migrationPlanned"), failed: false };
  if (phase === "running") {
    const total = num(migration.totalBytes);
    const copied = num(migration.copiedBytes);
    if (total > 0) {
      const percent = Math.min(100, Math.round((copied / total) * 100));
      return {
        text: t("settings.storage.location.migrationRunningPercent", { percent, copied: formatUsageBytes(copied), all: formatUsageBytes(total) }),
        failed: false,
      };
    }
    const moved = count(migration.movedEntries);
    return {
      text: t("settings.storage.location.migrationRunning", {
        moved,
        total: moved + count(migration.pendingEntries),
        copied: formatUsageBytes(copied),
        all: formatUsageBytes(total),
      }),
      failed: false,
    };
  }
  if (phase === "partial") return { text: t("settings.storage.location.migrationPartial", { count: count(migration.pendingEntries) }), failed: false };
  if (phase === "failed") {
    return { text: t("settings.storage.location.migrationFailed", { reason: migrationFailureReason(migration.error, t) }), failed: true };
  }
  return { text: t("settings.storage.location.migrationDone"), failed: false };
}

export function migrationPhase(status: StorageLocationStatus | null): string | null {
  const phase = status?.migration?.phase;
  return typeof phase === "string" ? phase : null;
}

// ---- cleanup rows ----

export interface RunLike {
  id?: unknown;
  scenario?: unknown;
  video_artifact_ref?: unknown;
  trace_quality?: { state?: unknown } | null;
  video_size_bytes?: unknown;
  raw_size_bytes?: unknown;
  training_at?: unknown;
  created_at?: unknown;
}

export interface CleanupRunRow {
  run: RunLike;
  kinds: ("video" | "raw")[];
  size: number | null;
}

/** Runs that still hold a video or an attached raw trace, largest first, runs of unknown size last. */
export function cleanupRunRows(runs: readonly RunLike[]): CleanupRunRow[] {
  const rows: CleanupRunRow[] = [];
  for (const run of runs) {
    const kinds: ("video" | "raw")[] = [];
    if (run.video_artifact_ref) kinds.push("video");
    if (run.trace_quality?.state === "attached") kinds.push("raw");
    if (kinds.length === 0) continue;
    const sizes = [run.video_size_bytes, run.raw_size_bytes].filter((v): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0);
    rows.push({ run, kinds, size: sizes.length > 0 ? sizes.reduce((a, b) => a + b, 0) : null });
  }
  return rows.sort((a, b) => (a.size === null ? (b.size === null ? 0 : 1) : b.size === null ? -1 : b.size - a.size));
}

export function evidenceKey(kinds: readonly string[], prefix: "evidence" | "remove" | "impact"): TextKey {
  const both = kinds.includes("video") && kinds.includes("raw");
  const suffix = both ? "VideoRaw" : kinds.includes("video") ? "Video" : "Raw";
  return `settings.storage.${prefix}${suffix}`;
}

/** Month (long) and day of a date-time text in the given locale, or null when it does not parse. */
export function monthDay(text: unknown, locale: string): string | null {
  if (typeof text !== "string" || !text) return null;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleDateString(locale, { month: "long", day: "numeric" });
}

export const GIB = 1073741824;

// 1 PiB: far above any disk, and its byte count stays an exact integer on the wire.
export const MAX_CLEANUP_CAP_GB = 1048576;

/** The cap field's text as a limit in bytes, or the text key of why it is refused (below 1 GB, above the bound). */
export function cleanupLimit(text: string): { bytes: number } | { error: TextKey } {
  const value = Number(text.trim() === "" ? Number.NaN : text);
  if (!Number.isFinite(value) || value < 1) return { error: "settings.storage.cleanupCap.invalidLimit" };
  if (value > MAX_CLEANUP_CAP_GB) return { error: "settings.storage.cleanupCap.tooLarge" };
  return { bytes: Math.round(value * GIB) };
}

// ---- capture and performance ----

export type ChipTone = "idle" | "ok" | "warning";

export function encoderChip(path: unknown, t: Translate): { tone: ChipTone; text: string } {
  if (path === null || path === undefined) return { tone: "idle", text: t("settings.performance.notRecording") };
  if (path === "mediaFoundationHardwareH264" || path === "mediaFoundationHardwareAdapterLuidH264") {
    return { tone: "ok", text: t("settings.performance.encoderHardware") };
  }
  if (path === "mediaFoundationSoftwareH264") return { tone: "warning", text: t("settings.performance.encoderSoftware") };
  return { tone: "idle", text: String(path) };
}

export interface CaptureStatusLike {
  availability?: unknown;
  capture_enabled?: unknown;
  kovaak_process_present?: unknown;
  runtime_health?: unknown;
  error?: { message?: unknown } | null;
  telemetry_capture?: { restart_exhausted?: unknown } | null;
}

export function restartExhausted(status: CaptureStatusLike | null): boolean {
  return status?.telemetry_capture?.restart_exhausted === true;
}

export function captureIssue(status: CaptureStatusLike | null, telemetry: { activation?: unknown } | null): boolean {
  const activation = telemetry?.activation;
  return (!!status && status.runtime_health !== "healthy") || activation === "failed" || activation === "runtime_unavailable" || restartExhausted(status);
}

export function triState(value: unknown, yes: TextKey, no: TextKey, t: Translate): string {
  if (value === true) return t(yes);
  if (value === false) return t(no);
  return t("settings.capture.unknown");
}

/** The eight newest runs by created_at compared as text (a missing one counts as empty). */
export function recentRuns<T extends { created_at?: unknown }>(runs: readonly T[]): T[] {
  const key = (r: T) => (typeof r.created_at === "string" ? r.created_at : "");
  return [...runs].sort((a, b) => (key(a) < key(b) ? 1 : key(a) > key(b) ? -1 : 0)).slice(0, 8);
}

/** Folds one capture-status answer into the shown status: two "unavailable" answers in a row are held back. */
export function foldCaptureStatus<T extends CaptureStatusLike>(shown: T | null, unavailableRun: number, next: T): { shown: T | null; unavailableRun: number } {
  if (next.availability === "unavailable") {
    const run = unavailableRun + 1;
    return { shown: run >= 3 ? next : shown, unavailableRun: run };
  }
  return { shown: next, unavailableRun: 0 };
}

// ---- profile defaults ----

export interface CalibrationLike {
  configured?: unknown;
  values?: { cm_per_360?: unknown; fov?: unknown } | null;
}

/**
 * A stored value as the field shows it: always a plain decimal the field reads back as the same number
 * (1e+23 would be refused as "not a number" although it was saved from the field).
 */
export function calibrationText(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  const text = String(value);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!m) return text;
  const digits = m[2] + (m[3] ?? "");
  const point = 1 + Number(m[4]);
  if (point >= digits.length) return m[1] + digits + "0".repeat(point - digits.length);
  if (point <= 0) return `${m[1]}0.${"0".repeat(-point)}${digits}`;
  return `${m[1]}${digits.slice(0, point)}.${digits.slice(point)}`;
}

/** Whether a field's text names the stored value (a different spelling of the same number counts as unchanged). */
function sameAsStored(text: string, stored: unknown): boolean {
  const plain = text.normalize("NFKC").trim();
  if (plain === "" || !DECIMAL.test(plain)) return text === calibrationText(stored);
  return typeof stored === "number" && Number(plain) === stored;
}

/** Which button the profile-defaults panel shows and whether it can be pressed. */
export function profileAction(stored: CalibrationLike | null, cm: string, fov: string): { kind: "save" | "delete"; enabled: boolean } {
  const changed = !sameAsStored(cm, stored?.values?.cm_per_360) || !sameAsStored(fov, stored?.values?.fov);
  if (!changed && stored?.configured === true) return { kind: "delete", enabled: true };
  const fields = calibrationFields(cm, fov);
  const readable = "value" in fields.cm && "value" in fields.fov;
  return { kind: "save", enabled: changed && readable && (cm.trim() !== "" || fov.trim() !== "") };
}

export const CM_PER_360_MIN = 0.01;
export const FOV_MIN = 0.01;
export const FOV_MAX = 180;

// A plain decimal: digits with at most one point (full-width digits and point are read as their ASCII forms).
const DECIMAL = /^(?:\d+\.?\d*|\.\d+)$/;

/** A calibration field: empty is null (unset); otherwise a decimal within [min, max], or the text key of the refusal. */
export function calibrationField(text: string, min: number, max: number, rangeKey: TextKey): { value: number | null } | { error: TextKey } {
  const plain = text.normalize("NFKC").trim();
  if (plain === "") return { value: null };
  if (!DECIMAL.test(plain)) return { error: "settings.profile.notANumber" };
  const value = Number(plain);
  if (value < min || value > max) return { error: rangeKey };
  return { value };
}

export function calibrationFields(cm: string, fov: string) {
  return {
    cm: calibrationField(cm, CM_PER_360_MIN, Infinity, "settings.profile.cmRange"),
    fov: calibrationField(fov, FOV_MIN, FOV_MAX, "settings.profile.fovRange"),
  };
}

// ---- KovaaK ----

const STEAM_HOST = "steamcommunity\\.com";
const STEAM_FORMS = [/^[0-9]{17}$/, new RegExp(`^https://${STEAM_HOST}/profiles/[0-9]{17}/$`), new RegExp(`^https://${STEAM_HOST}/id/[A-Za-z0-9_-]{1,64}/?$`)];

export function isSteamIdentity(input: string): boolean {
  const text = input.trim();
  return STEAM_FORMS.some((form) => form.test(text));
}

export interface DirectoryEntry {
  path?: unknown;
  matching_files?: unknown;
  matching_file_count?: unknown;
}

export function folderStatus(entry: DirectoryEntry | null | undefined, t: Translate): string {
  if (!entry) return t("kovaak.directories.statusUnknown");
  if (typeof entry.path === "string" && entry.path) {
    if (entry.matching_files === "found") {
      return t("kovaak.directories.foundFiles", { count: typeof entry.matching_file_count === "number" ? entry.matching_file_count : 0 });
    }
    return t("kovaak.directories.folderFoundNoFiles");
  }
  return t("kovaak.directories.notFound");
}

// ---- model services ----

export interface ProviderProfile {
  id: number;
  name: string;
  kind?: unknown;
  provider_id?: unknown;
  base_url?: string | null;
  model_id?: unknown;
  reasoning_effort?: unknown;
  context_window?: unknown;
  max_tokens?: unknown;
  is_default?: boolean;
  configured?: boolean;
  credential_configured?: boolean;
  has_api_key?: boolean;
  status?: unknown;
  discovered_models?: { model_id?: unknown }[];
}

export function defaultProfile<T extends { is_default?: unknown }>(profiles: readonly T[]): T | null {
  return profiles.find((p) => p.is_default === true) ?? profiles[0] ?? null;
}

const orNull = (value: unknown) => (value === undefined ? null : value);

/**
 * The whole-profile update for a rename or a new base URL. It carries no api_key member: the key is
 * changed only through its own call, and a present member would replace the stored key.
 */
export function profileUpdateBody(profile: ProviderProfile, change: { name?: string; base_url?: string }): Record<string, unknown> {
  return {
    name: change.name ?? profile.name,
    kind: profile.kind,
    provider_id: typeof profile.provider_id === "string" && profile.provider_id !== "" ? profile.provider_id : null,
    base_url: change.base_url ?? orNull(profile.base_url),
    model_id: orNull(profile.model_id),
    reasoning_effort: orNull(profile.reasoning_effort),
    context_window: orNull(profile.context_window),
    max_tokens: orNull(profile.max_tokens),
    is_default: profile.is_default === true,
  };
}

/**
 * Whether a failed call was the service refusing what the user gave (a 4xx answer), so the message may ask
 * them to check it. Anything else (a 5xx, no answer, an unreadable answer) is the service failing, and
 * 408 and 429 ask for a later try: blaming the input for those sends the user hunting for a mistake
 * that is not there.
 */
export function refusedInput(error: unknown): boolean {
  const status = error instanceof Error ? /^ApiError_(4\d\d)$/.exec(error.name)?.[1] : undefined;
  return status !== undefined && status !== "408" && status !== "429";
}
