// The one client through which the UI calls the two companion programs on 127.0.0.1.
import { DIAGNOSTICS_UPLOAD_NOT_CONFIGURED, invokeDesktop, isDesktopRuntime, type DesktopRuntimeConnection } from "../platform/bridge";
import { collectDesktopCaptureDiagnostics } from "./desktop";
import { getLocale, lookupExact, interpolate, t } from "./i18n";
import type { ZodMiniType } from "zod/mini";

export { isDesktopRuntime };
export type { DesktopRuntimeConnection };

export const RUNTIME_FAILED_CODE = "runtime.failed";
export const DESKTOP_ONLY_IN_BROWSER = "Desktop-only API is unavailable in this browser session";

export class DesktopRuntimeUnavailableError extends Error {
  constructor() {
    super("Desktop runtime is temporarily unavailable");
    this.name = "DesktopRuntimeUnavailableError";
  }
}

export class KnowledgePackImportError extends Error {
  readonly errorCode: string;
  readonly details: string[];
  constructor(errorCode: string, details: string[]) {
    super(details[0] ?? t("knowledge.import.defaultError"));
    this.name = "KnowledgePackImportError";
    this.errorCode = errorCode;
    this.details = details;
  }
}

export interface RequestOptions {
  signal?: AbortSignal;
  /** Operations of the local runtime that exist only in the desktop build. */
  desktopOnly?: boolean;
}

export interface ServiceRequest {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit | null;
}

// ---- connection cache ----

let slot: Promise<DesktopRuntimeConnection> | null = null;

export function getDesktopRuntimeConnection(): Promise<DesktopRuntimeConnection> {
  if (!isDesktopRuntime()) {
    return Promise.reject(new Error("Desktop runtime is unavailable in this browser session"));
  }
  if (slot) return slot;
  const pending = (async () => {
    try {
      return await invokeDesktop<DesktopRuntimeConnection>("desktop_runtime_connection");
    } catch (error) {
      // Callers compare the rejection text ("runtime.starting", "runtime.failed").
      throw new Error(error instanceof Error ? error.message : String(error));
    }
  })();
  slot = pending;
  pending.catch(() => {
    if (slot === pending) slot = null;
  });
  return pending;
}

export function resetDesktopRuntimeConnection(): void {
  slot = null;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function awaitDesktopRuntimeConnection(): Promise<DesktopRuntimeConnection> {
  for (;;) {
    try {
      return await getDesktopRuntimeConnection();
    } catch (error) {
      if (error instanceof Error && error.message === RUNTIME_FAILED_CODE) throw error;
      await sleep(1000);
    }
  }
}

// ---- transport ----

const DEV_USER_ID: string = import.meta.env?.VITE_MZ_DEV_USER_ID || "dev";
const API_MODE: string = import.meta.env?.VITE_MZ_API_MODE || "";

function isIdempotent(method: string): boolean {
  const m = method.toUpperCase();
  return m === "GET" || m === "HEAD";
}

function isAbort(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

function send(url: string, request: ServiceRequest, headers: Record<string, string>, options: RequestOptions): Promise<Response> {
  return fetch(url, {
    method: request.method ?? "GET",
    headers: { ...(request.headers ?? {}), ...headers },
    body: request.body ?? undefined,
    signal: options.signal,
  });
}

function serviceHeaders(connection: DesktopRuntimeConnection): Record<string, string> {
  return {
    "X-User-Id": "desktop-local",
    "X-Mirelo-Zandit-Desktop-Token": connection.token,
    "X-Locale": getLocale(),
  };
}

type Service = "runtime" | "sidecar";

function origin(connection: DesktopRuntimeConnection, service: Service): string {
  return service === "runtime" ? connection.baseUrl : connection.sidecarUrl;
}

function sameConnection(a: DesktopRuntimeConnection, b: DesktopRuntimeConnection, service: Service): boolean {
  return service === "runtime" ? a.baseUrl === b.baseUrl && a.token === b.token : a.sidecarUrl === b.sidecarUrl;
}

async function resend(service: Service, first: DesktopRuntimeConnection, path: string, request: ServiceRequest, options: RequestOptions): Promise<Response> {
  const fresh = await getDesktopRuntimeConnection();
  if (sameConnection(first, fresh, service)) {
    resetDesktopRuntimeConnection();
    throw new DesktopRuntimeUnavailableError();
  }
  try {
    return await send(origin(fresh, service) + path, request, serviceHeaders(fresh), options);
  } catch (error) {
    resetDesktopRuntimeConnection();
    if (isAbort(error)) throw error;
    throw new DesktopRuntimeUnavailableError();
  }
}

async function serviceFetch(service: Service, path: string, request: ServiceRequest, options: RequestOptions): Promise<Response> {
  const method = request.method ?? "GET";
  if (!isDesktopRuntime()) return browserFetch(service, path, request, options);
  const first = await getDesktopRuntimeConnection();
  let response: Response;
  try {
    response = await send(origin(first, service) + path, request, serviceHeaders(first), options);
  } catch (error) {
    if (isAbort(error)) throw error;
    resetDesktopRuntimeConnection();
    // A request that may have changed data is never sent twice.
    if (!isIdempotent(method)) throw new DesktopRuntimeUnavailableError();
    return resend(service, first, path, request, options);
  }
  if (service === "runtime" && response.status === 401 && isIdempotent(method)) {
    resetDesktopRuntimeConnection();
    return resend(service, first, path, request, options);
  }
  return response;
}

async function browserFetch(service: Service, path: string, request: ServiceRequest, options: RequestOptions): Promise<Response> {
  if (options.desktopOnly && API_MODE !== "mock") throw new Error(DESKTOP_ONLY_IN_BROWSER);
  const target = service === "sidecar" ? path.replace(/^\/(v1|coach)\//, "/api/coach/") : path;
  return send(target, request, { "X-User-Id": DEV_USER_ID, "X-Locale": getLocale() }, options);
}

export function runtimeFetch(path: string, request: ServiceRequest = {}, options: RequestOptions = {}): Promise<Response> {
  return serviceFetch("runtime", path, request, options);
}

export function sidecarFetch(path: string, request: ServiceRequest = {}, options: RequestOptions = {}): Promise<Response> {
  return serviceFetch("sidecar", path, request, options);
}

// ---- errors ----

function isNonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim().length > 0;
}

/** "provider_auth_invalid" -> "providerAuthInvalid", per dot-separated part. */
export function codeToKeyForm(code: string): string {
  return code
    .split(".")
    .map((part) => part.replace(/_([a-z0-9])/g, (_m, ch: string) => ch.toUpperCase()))
    .join(".");
}

/** Localised text of a service error code in the current locale only, else the fallback. */
export function localizedCodeText(code: string, fallback: string, args?: Record<string, unknown>): string {
  const text = lookupExact(getLocale(), `api.error.${codeToKeyForm(code)}`);
  return text === undefined ? fallback : interpolate(text, args);
}

export async function apiErrorFromResponse(response: Response): Promise<Error> {
  let text = `${response.status} ${response.statusText}`;
  let code: string | undefined;
  let args: Record<string, unknown> | undefined;
  try {
    const body = JSON.parse(await response.text()) as { detail?: unknown };
    const detail = body && typeof body === "object" ? body.detail : undefined;
    if (typeof detail === "string") text = detail;
    else if (detail && typeof detail === "object" && !Array.isArray(detail)) {
      const d = detail as Record<string, unknown>;
      if (isNonBlank(d.code)) code = d.code;
      if (d.args && typeof d.args === "object" && !Array.isArray(d.args)) args = d.args as Record<string, unknown>;
      if (isNonBlank(d.message)) text = d.message;
      else if (code) text = code;
    }
  } catch {
    // not JSON: keep the status text
  }
  const error = new Error(code ? localizedCodeText(code, text, args) : text);
  error.name = `ApiError_${response.status}`;
  return error;
}

export function presentErrorV1Message(record: unknown): string | undefined {
  if (!record || typeof record !== "object") return undefined;
  const r = record as Record<string, unknown>;
  const message = isNonBlank(r.message) ? r.message : undefined;
  if (isNonBlank(r.code)) return localizedCodeText(r.code, message ?? r.code);
  return message;
}

// ---- operation helpers ----

export function jsonBody(value: unknown): ServiceRequest {
  return { headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}

async function expectOk(response: Response): Promise<Response> {
  if (!response.ok) throw await apiErrorFromResponse(response);
  return response;
}

/** An answer whose body is not what its operation promises; shown like any failed call. */
export class ResponseShapeError extends Error {
  constructor(readonly issues: string) {
    super(t("api.error.responseUnreadable"));
    this.name = "ApiError_shape";
  }
}

/** The answer's JSON body, checked against the operation's schema when one is given. */
export async function readJson<T>(response: Promise<Response>, schema?: ZodMiniType<T>): Promise<T> {
  const body: unknown = await (await expectOk(await response)).json();
  if (!schema) return body as T;
  const checked = schema.safeParse(body);
  if (!checked.success) throw new ResponseShapeError(checked.error.issues.map((i) => `${i.path.join(".") || "(body)"}: ${i.message}`).join("; "));
  return checked.data;
}

/** A streamed message's JSON data, checked against its schema as answers are; null when it is not that. */
export function readStreamed<T>(data: unknown, schema: ZodMiniType<T>): T | null {
  let body: unknown;
  try {
    body = JSON.parse(String(data));
  } catch {
    return null;
  }
  const checked = schema.safeParse(body);
  return checked.success ? checked.data : null;
}

export async function readNothing(response: Promise<Response>): Promise<void> {
  await expectOk(await response);
}

export async function readBlob(response: Promise<Response>): Promise<Blob> {
  return (await expectOk(await response)).blob();
}

// ---- diagnostics upload ----

const UPLOAD_HOST: string = import.meta.env?.VITE_MZ_DIAG_UPLOAD_HOST || "";
const UPLOAD_TOKEN: string = import.meta.env?.VITE_MZ_DIAG_UPLOAD_TOKEN || "";

export interface UploadSettings {
  host: string;
  token: string;
}

/** Upload host and token are build settings; an unconfigured build refuses to upload. */
export function uploadSettings(): UploadSettings | null {
  const host = UPLOAD_HOST.trim().replace(/\/+$/, "");
  const token = UPLOAD_TOKEN.trim();
  if (!/^https:\/\/[^/\s]+$/.test(host) || !/^[0-9a-f]{48}$/.test(token)) return null;
  return { host, token };
}

export async function uploadDesktopCaptureDiagnostics(settings: UploadSettings | null = uploadSettings()): Promise<string> {
  if (!isDesktopRuntime()) throw new Error("Capture diagnostics are only available in the desktop app");
  if (!settings) throw new Error(DIAGNOSTICS_UPLOAD_NOT_CONFIGURED);
  const report = await collectDesktopCaptureDiagnostics();
  const response = await fetch(`${settings.host}/upload`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-MZ-Token": settings.token },
    body: report,
  });
  if (response.status === 429) throw new Error("UPLOAD_RATE_LIMITED");
  if (response.status === 503) throw new Error("UPLOAD_QUOTA_EXCEEDED");
  if (!response.ok) throw new Error(`diagnostics upload failed with HTTP ${response.status}`);
  const answer = (await response.json()) as { id?: unknown };
  if (typeof answer?.id !== "string" || answer.id === "") throw new Error("diagnostics upload response missing id");
  return answer.id;
}
