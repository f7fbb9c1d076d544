// Provider form rules shared by the add-service wizard (settings) and onboarding's model-service step:
// the type list, default names, request-URL previews, and the payloads sent to the coach sidecar.
import { t } from "../services/i18n";
import { OFFICIAL_RELAY_PROVIDER_ID, type CustomProviderKind } from "../services/providerProfiles";

export interface CatalogModel {
  model_id: string;
  model_name?: string | null;
  reasoning?: boolean;
  reasoning_efforts?: string[];
  context_window?: number | null;
  max_tokens?: number | null;
}

export interface CatalogProvider {
  provider_id: string;
  provider_name?: string | null;
  base_url?: string | null;
  auth_modes?: string[];
  models?: CatalogModel[];
}

export interface WizardDraft {
  typeId: string;
  name: string;
  baseUrl: string;
  modelId: string;
  apiKey: string;
  reasoningEffort: string;
}

export interface WizardTypeOption {
  id: string;
  label: string;
  custom: boolean;
}

export const WIZARD_STEP_COUNT = 2;
export const CUSTOM_TYPE_ID = "custom";
export const CUSTOM_TYPE_LABEL_KEY = "settings.provider.wizard.customType";

export const emptyWizardDraft: Readonly<WizardDraft> = Object.freeze({ typeId: "", name: "", baseUrl: "", modelId: "", apiKey: "", reasoningEffort: "" });

const FALLBACK_TYPES: readonly WizardTypeOption[] = [
  { id: "deepseek", label: "DeepSeek", custom: false },
  { id: "openai", label: "OpenAI", custom: false },
  { id: "anthropic", label: "Anthropic", custom: false },
  { id: CUSTOM_TYPE_ID, label: CUSTOM_TYPE_LABEL_KEY, custom: true },
];

export function isWizardCustom(typeId: string): boolean {
  return FALLBACK_TYPES.some((o) => o.custom && o.id === typeId);
}

export function isMemberWizardType(typeId: string): boolean {
  return typeId === OFFICIAL_RELAY_PROVIDER_ID;
}

export function wizardCatalogProvider(catalog: readonly CatalogProvider[] | null | undefined, typeId: string): CatalogProvider | undefined {
  return (catalog ?? []).find((p) => p.provider_id === typeId);
}

export function wizardTypeOptions(catalog: readonly CatalogProvider[] | null | undefined): WizardTypeOption[] {
  const list = catalog ?? [];
  const others = list.filter((p) => p.provider_id !== OFFICIAL_RELAY_PROVIDER_ID);
  if (others.length === 0) return FALLBACK_TYPES.map((o) => ({ ...o }));
  const out: WizardTypeOption[] = [];
  if (list.some((p) => p.provider_id === OFFICIAL_RELAY_PROVIDER_ID)) {
    out.push({ id: OFFICIAL_RELAY_PROVIDER_ID, label: "member.provider.relayLabel", custom: false });
  }
  for (const p of others) out.push({ id: p.provider_id, label: p.provider_name || p.provider_id, custom: false });
  out.push({ id: CUSTOM_TYPE_ID, label: CUSTOM_TYPE_LABEL_KEY, custom: true });
  return out;
}

/** The shown label of a type option: the two key labels are translated, provider names are not. */
export function wizardTypeLabel(option: WizardTypeOption): string {
  return option.label === CUSTOM_TYPE_LABEL_KEY || option.label === "member.provider.relayLabel" ? t(option.label) : option.label;
}

export function wizardDefaultName(catalog: readonly CatalogProvider[] | null | undefined, typeId: string): string {
  if (isWizardCustom(typeId)) return t("settings.provider.wizard.customProviderName");
  return wizardCatalogProvider(catalog, typeId)?.provider_name || "Provider";
}

function folded(name: string): string {
  return name.trim().toLowerCase();
}

export function wizardNameConflicts(name: string, existingNames: readonly string[]): boolean {
  const n = folded(name);
  return n !== "" && existingNames.some((e) => folded(e) === n);
}

export function previewBuiltinRequestUrl(catalog: readonly CatalogProvider[] | null | undefined, typeId: string): string {
  return wizardCatalogProvider(catalog, typeId)?.base_url ?? "";
}

/** The address requests will go to; none for an address that is refused (nothing will be sent there). */
export function previewCustomRequestUrl(kind: string, baseUrl: string): string {
  let base = baseUrl.trim().replace(/\/+$/, "");
  if (!base || baseUrlRefused(checkBaseUrl(base))) return "";
  if (kind === "custom_anthropic_compatible") {
    base = base.replace(/\/v1$/, "");
    return `${base}/v1/messages`;
  }
  return `${base}/chat/completions`;
}

/**
 * "ok", "plainHttp" (warned about, the user may agree), or why the address is refused: not an absolute
 * http(s) URL written with "//" and a host; a space inside it; a character outside printable ASCII; a
 * backslash in it; a port empty or outside 1–65535; a query or fragment (request paths are appended to
 * the base, so they would land inside it); a user name or password (it would travel in every request and
 * show in the preview); anything else the URL parser would rewrite.
 *
 * The address is sent as typed (trimmed), while the checks read what the parser makes of it: so an
 * address the parser would change is refused, lest the one checked differ from the one sent.
 */
export type BaseUrlCheck = "ok" | "plainHttp" | BaseUrlRefusal;
export type BaseUrlRefusal = "invalid" | "space" | "characters" | "backslash" | "port" | "query" | "fragment" | "credentials" | "rewritten";

const LOOPBACK_V4 = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;
// "http(s)://" and the authority up to the path, as typed. The URL parser also takes "https:host",
// "https:/\host" and "https:///host" (it mends the slashes), but the address is sent as typed, and a
// reader that does not mend them finds another host or none. The authority ends where the parser ends it.
const START = /^https?:\/\/([^/\\?#]+)/i;
// The authority's host (a bracketed IPv6 address or a name) and its port text.
const HOST_PORT = /^(\[[^\]]*\]|[^:]*)(?::(.*))?$/;
const DEFAULT_PORT: Record<string, string> = { "http:": "80", "https:": "443" };

/**
 * Whether the parser keeps the address as typed, up to what names the same place: the case of the
 * scheme and host, a default port, the "/" of an empty path, and the spelling of an IPv6 address.
 * It would rewrite a host written in another form (percent escapes, "127.1"), a port with a leading 0,
 * and "." or ".." segments of the path (also escaped), and escape some characters of the path.
 */
function keptAsTyped(url: URL, host: string, port: string | undefined, path: string): boolean {
  if (!host.startsWith("[") && host.toLowerCase() !== url.hostname) return false;
  if (port !== undefined && port !== url.port && !(url.port === "" && port === DEFAULT_PORT[url.protocol])) return false;
  return (path === "" ? "/" : path) === url.pathname;
}

/** Plain http is only "ok" to this machine (loopback); elsewhere the key would cross the network unencrypted. */
export function checkBaseUrl(text: string): BaseUrlCheck {
  const trimmed = text.trim();
  // The parser would quietly encode a space in the path (or drop a tab), so the address sent would not be the one checked.
  if (/\s/.test(trimmed)) return "space";
  // The parser folds a host's full-width letters, drops a soft hyphen or a zero-width space from it, and
  // encodes such characters in the path.
  if (/[^\x21-\x7e]/.test(trimmed)) return "characters";
  const start = START.exec(trimmed);
  if (start === null) return "invalid";
  const authority = start[1];
  // The URL parser reads a backslash as "/", so "https://host\@other/v1" goes to host here, while a reader
  // on the service's side that keeps the backslash in the authority finds user info and the host "other".
  if (trimmed.includes("\\")) return "backslash";
  // Read from the text as typed: the parser drops an empty user name, and an empty "?" or "#".
  if (authority.includes("@")) return "credentials";
  const [, host = "", port] = HOST_PORT.exec(authority) ?? [];
  // The parser drops an empty port ("host:/v1").
  if (port === "" || (port !== undefined && /^\d+$/.test(port) && (Number(port) < 1 || Number(port) > 65535))) return "port";
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return "invalid";
  }
  if (url.hostname === "") return "invalid";
  if (url.username !== "" || url.password !== "") return "credentials";
  const query = trimmed.indexOf("?");
  const fragment = trimmed.indexOf("#");
  if (query !== -1 && (fragment === -1 || query < fragment)) return "query";
  if (fragment !== -1) return "fragment";
  if (!keptAsTyped(url, host, port, trimmed.slice(start[0].length))) return "rewritten";
  if (url.protocol === "https:") return "ok";
  const name = url.hostname;
  return name === "localhost" || name === "[::1]" || LOOPBACK_V4.test(name) ? "ok" : "plainHttp";
}

export function baseUrlRefused(check: BaseUrlCheck): check is BaseUrlRefusal {
  return check !== "ok" && check !== "plainHttp";
}

/** The sentence that says why an address is refused, in the current language. */
export const BASE_URL_REFUSAL_KEYS = {
  invalid: "settings.provider.baseUrlInvalid",
  space: "settings.provider.baseUrlSpace",
  characters: "settings.provider.baseUrlCharacters",
  backslash: "settings.provider.baseUrlBackslash",
  port: "settings.provider.baseUrlPort",
  query: "settings.provider.baseUrlQuery",
  fragment: "settings.provider.baseUrlFragment",
  credentials: "settings.provider.baseUrlCredentials",
  rewritten: "settings.provider.baseUrlRewritten",
} as const satisfies Record<BaseUrlRefusal, string>;

/** Whether a key may be sent to this address: "ok", or plain http the user has agreed to. */
export function baseUrlUsable(text: string, plainHttpAccepted: boolean | undefined): boolean {
  const check = checkBaseUrl(text);
  return check === "ok" || (check === "plainHttp" && plainHttpAccepted === true);
}

export function wizardCheckFingerprint(draft: WizardDraft): string {
  return JSON.stringify({ typeId: draft.typeId, baseUrl: draft.baseUrl.trim(), apiKey: draft.apiKey });
}

export interface ProbeContext {
  custom: boolean;
  /** The user agreed to send the key over plain http to a host that is not this machine. */
  plainHttpAccepted?: boolean;
  customKind: CustomProviderKind;
  builtinAvailable: boolean;
  defaultName: string;
}

export interface FinalContext extends ProbeContext {
  selectedCustomModel: { context_window?: unknown; max_tokens?: unknown } | null;
  builtinModelIsReasoning: boolean;
  isFirstProfile: boolean;
}

export interface ProviderProfilePayload {
  name: string;
  kind: string;
  provider_id: string | null;
  base_url: string | null;
  model_id: string;
  reasoning_effort?: string | null;
  context_window?: number | null;
  max_tokens?: number | null;
  api_key: string | null;
  is_default: boolean;
}

const blank = (s: string) => s.trim() === "";
const numberOrNull = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function buildWizardProbePayload(draft: WizardDraft, ctx: ProbeContext): ProviderProfilePayload | null {
  const name = draft.name.trim() || ctx.defaultName;
  const api_key = draft.apiKey === "" ? null : draft.apiKey;
  if (ctx.custom) {
    if (!baseUrlUsable(draft.baseUrl, ctx.plainHttpAccepted) || blank(draft.apiKey)) return null;
    return { name, kind: ctx.customKind, provider_id: null, base_url: draft.baseUrl.trim(), model_id: "", api_key, is_default: false };
  }
  if (!ctx.builtinAvailable) return null;
  return { name, kind: "builtin", provider_id: draft.typeId, base_url: null, model_id: "", api_key, is_default: false };
}

export function buildWizardPayload(draft: WizardDraft, ctx: FinalContext): ProviderProfilePayload | null {
  if (blank(draft.modelId)) return null;
  if (ctx.custom ? !baseUrlUsable(draft.baseUrl, ctx.plainHttpAccepted) || blank(draft.apiKey) : !ctx.builtinAvailable) return null;
  const effort = !ctx.custom && ctx.builtinModelIsReasoning && draft.reasoningEffort !== "" ? draft.reasoningEffort : null;
  return {
    name: draft.name.trim() || ctx.defaultName,
    kind: ctx.custom ? ctx.customKind : "builtin",
    provider_id: ctx.custom ? null : draft.typeId,
    base_url: ctx.custom ? draft.baseUrl.trim() : null,
    model_id: draft.modelId.trim(),
    reasoning_effort: effort,
    context_window: ctx.custom ? numberOrNull(ctx.selectedCustomModel?.context_window) : null,
    max_tokens: ctx.custom ? numberOrNull(ctx.selectedCustomModel?.max_tokens) : null,
    api_key: draft.apiKey === "" ? null : draft.apiKey,
    is_default: ctx.isFirstProfile,
  };
}

export const REASONING_EFFORTS = ["off", "minimal", "low", "medium", "high"] as const;

/** Choices of the reasoning-effort list: "" (default) first, narrowed to the model's own list when it has one. */
export function reasoningEffortChoices(model: CatalogModel | undefined, draftEffort: string): string[] {
  const own = model?.reasoning_efforts;
  const narrowed = own === undefined ? [...REASONING_EFFORTS] : REASONING_EFFORTS.filter((e) => own.includes(e));
  const out = ["", ...narrowed];
  if (draftEffort !== "" && !out.includes(draftEffort)) out.push(draftEffort);
  return out;
}

function isReasoningEffort(effort: string): effort is (typeof REASONING_EFFORTS)[number] {
  return REASONING_EFFORTS.some((e) => e === effort);
}

export function reasoningEffortLabel(effort: string): string {
  if (effort === "") return t("settings.provider.wizardEffortDefault");
  return isReasoningEffort(effort) ? t(`coach.effort.${effort}`) : t("coach.effort.default");
}

// Links a provider hands us (sign-in pages, device verification) open in the system browser only
// when they are https: anything else could start a local program or read a file.
export function isSafeProviderUrl(url: unknown): url is string {
  if (typeof url !== "string" || url.length > 4096) return false;
  try {
    const u = new URL(url);
    return u.protocol === "https:" && u.hostname !== "";
  } catch {
    return false;
  }
}
