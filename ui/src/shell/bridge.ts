// The one way the UI reaches the desktop shell: window.__MZ_IPC__, installed by the shell at document
// start in the app origin's top frame. Every wrapper has a defined behaviour in an ordinary browser.
import { t, type TextKey } from "../services/i18n";

export interface MzIpc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __MZ_IPC__?: MzIpc;
  }
}

export function isDesktopRuntime(): boolean {
  return typeof window !== "undefined" && typeof window.__MZ_IPC__?.invoke === "function";
}

/** An error carrying the shell's rejection value; its message is the value's text form. */
export class DesktopCommandError extends Error {
  readonly value: unknown;
  constructor(value: unknown, message?: string) {
    super(message ?? rejectionText(value));
    this.name = "DesktopCommandError";
    this.value = value;
  }
}

export function rejectionText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object") {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

export async function invokeDesktop<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = typeof window === "undefined" ? undefined : window.__MZ_IPC__;
  if (!ipc) throw new Error("Desktop bridge is unavailable in this browser session");
  try {
    return (await ipc.invoke(command, args ?? {})) as T;
  } catch (value) {
    throw value instanceof DesktopCommandError ? value : new DesktopCommandError(value);
  }
}

/** Subscribes to a shell event; outside the shell returns a no-op unlisten. */
export async function listenDesktop(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const ipc = typeof window === "undefined" ? undefined : window.__MZ_IPC__;
  if (!ipc) return () => {};
  return ipc.listen(event, (value) => {
    // Accept both a bare payload and an {event, payload} envelope.
    if (value && typeof value === "object" && "payload" in value && "event" in value) {
      handler((value as { payload: unknown }).payload);
    } else {
      handler(value);
    }
  });
}

const DESKTOP_ERROR_KEYS: Record<string, TextKey> = {
  "diag.path_not_absolute": "desktop.diag.pathNotAbsolute",
  "diag.serialize_failed": "desktop.diag.serializeFailed",
  "diag.write_failed": "desktop.diag.writeFailed",
  "frontend_log.dir_create_failed": "desktop.frontendLog.dirCreateFailed",
  "frontend_log.rotate_failed": "desktop.frontendLog.rotateFailed",
  "frontend_log.open_failed": "desktop.frontendLog.openFailed",
  "frontend_log.write_failed": "desktop.frontendLog.writeFailed",
};

export function desktopErrorMessage(value: unknown): string {
  const raw = value instanceof DesktopCommandError ? value.value : value;
  const text = rejectionText(raw);
  const key = DESKTOP_ERROR_KEYS[text];
  return key ? t(key) : text;
}

// ---- window operations (ignored outside the shell) ----

async function windowOp(op: string, args?: Record<string, unknown>): Promise<unknown> {
  if (!isDesktopRuntime()) return undefined;
  return invokeDesktop(`plugin:window|${op}`, { label: "main", ...args });
}

export const WINDOW_RESIZED_EVENT = "window://resized";

export async function revealWindow(): Promise<void> {
  try {
    await windowOp("show");
    await windowOp("set_focus");
  } catch {
    // the shell's watchdog reveals the window when this fails
  }
}

export function minimizeWindow(): void {
  windowOp("minimize").catch(() => {});
}
export function toggleMaximizeWindow(): void {
  windowOp("toggle_maximize").catch(() => {});
}
export function closeWindow(): void {
  windowOp("close").catch(() => {});
}
export function startWindowDragging(): void {
  windowOp("start_dragging").catch(() => {});
}
export async function isWindowMaximized(): Promise<boolean> {
  try {
    return (await windowOp("is_maximized")) === true;
  } catch {
    return false;
  }
}

const NO_DRAG_SELECTOR = "button, a, input, select, textarea";

export function startWindowDraggingOnBackground(event: { button: number; target: EventTarget | null }): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target && typeof target.closest === "function" && target.closest(NO_DRAG_SELECTOR)) return;
  startWindowDragging();
}

// ---- desktop commands ----

export interface DesktopRuntimeConnection {
  baseUrl: string;
  token: string;
  sidecarUrl: string;
}

export async function setDesktopCaptureEnabled(enabled: boolean): Promise<unknown> {
  if (!isDesktopRuntime()) throw new Error("Automatic capture is only available in the desktop app");
  return invokeDesktop("desktop_capture_coordinator_set_enabled", { enabled });
}

/**
 * The start-up's switch-on: the shell skips it while its stored choice says the user turned capture off,
 * so that choice outlives restarts and returns to the coach until the user switches capture on again.
 */
export async function enableDesktopCaptureAutomatically(): Promise<unknown> {
  if (!isDesktopRuntime()) throw new Error("Automatic capture is only available in the desktop app");
  return invokeDesktop("desktop_capture_coordinator_set_enabled", { enabled: true, automatic: true });
}

export async function getDesktopWindowCaptureStatus(): Promise<unknown> {
  if (!isDesktopRuntime()) throw new Error("Window capture status is only available in the desktop app");
  return invokeDesktop("desktop_window_capture_status");
}

const DIAGNOSTICS_ONLY_DESKTOP = "Capture diagnostics are only available in the desktop app";

/** Asks for a file and writes the diagnostics report there; null when the dialog was cancelled. */
export async function exportDesktopCaptureDiagnostics(): Promise<string | null> {
  if (!isDesktopRuntime()) throw new Error(DIAGNOSTICS_ONLY_DESKTOP);
  const options = Object.freeze({
    title: t("desktop.dialog.exportLogs"),
    defaultPath: "mirelo-zandit-capture-diagnostics.json",
    filters: Object.freeze([Object.freeze({ name: "JSON", extensions: Object.freeze(["json"]) })]),
  });
  const chosen = await invokeDesktop<unknown>("plugin:dialog|save", { options });
  if (typeof chosen !== "string" || chosen.length === 0) return null;
  try {
    return await invokeDesktop<string>("desktop_export_capture_diagnostics", { path: chosen });
  } catch (error) {
    throw new Error(desktopErrorMessage(error));
  }
}

export async function collectDesktopCaptureDiagnostics(): Promise<string> {
  if (!isDesktopRuntime()) throw new Error(DIAGNOSTICS_ONLY_DESKTOP);
  try {
    return await invokeDesktop<string>("desktop_collect_capture_diagnostics");
  } catch (error) {
    throw new Error(desktopErrorMessage(error));
  }
}

export type ScenarioOpenStatus =
  | "scenario_dispatched"
  | "scenario_unmapped"
  | "desktop_unavailable"
  | "deep_link_dispatch_failed";

export interface ScenarioOpenResult {
  status: ScenarioOpenStatus | string;
  scenario_name: string | null;
  display_name: string | null;
  message: string;
}

const SCENARIO_STATUS_KEYS: Record<string, TextKey> = {
  scenario_dispatched: "desktop.kovaak.scenarioDispatched",
  scenario_unmapped: "desktop.kovaak.scenarioUnmapped",
  desktop_unavailable: "desktop.kovaak.webPreviewBlocked",
  deep_link_dispatch_failed: "desktop.kovaak.scenarioDispatchFailed",
};

function scenarioMessage(status: string): string {
  const key = SCENARIO_STATUS_KEYS[status];
  return key ? t(key) : status;
}

// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/;

export async function openKovaakScenario(name: string): Promise<ScenarioOpenResult> {
  const trimmed = String(name ?? "").trim();
  if (!trimmed || trimmed.length > 200 || CONTROL_CHARS.test(trimmed)) {
    return { status: "scenario_unmapped", scenario_name: null, display_name: null, message: scenarioMessage("scenario_unmapped") };
  }
  if (!isDesktopRuntime()) {
    return { status: "desktop_unavailable", scenario_name: trimmed, display_name: null, message: scenarioMessage("desktop_unavailable") };
  }
  const answer = (await invokeDesktop<Record<string, unknown> | null>("scenario_open", { scenarioName: trimmed })) ?? {};
  const status = typeof answer.status === "string" ? answer.status : "deep_link_dispatch_failed";
  return {
    status,
    scenario_name: typeof answer.scenario_name === "string" ? answer.scenario_name : null,
    display_name: typeof answer.display_name === "string" ? answer.display_name : null,
    message: scenarioMessage(status),
  };
}

export async function pickDesktopDirectory(title: string): Promise<string | null> {
  if (!isDesktopRuntime()) throw new Error("Native folder selection is only available in the desktop app");
  const options = Object.freeze({ title, multiple: false, directory: true, fileAccessMode: "scoped" });
  const chosen = await invokeDesktop<unknown>("plugin:dialog|open", { options });
  return typeof chosen === "string" ? chosen : null;
}

let mediaBaseUrl: Promise<string> | null = null;

/** URL of an analysis video on the shell's managed-video address; null outside the shell. */
export async function getManagedVideoUrl(analysisId: number): Promise<string | null> {
  if (!isDesktopRuntime()) return null;
  if (!Number.isSafeInteger(analysisId) || analysisId <= 0) throw new Error("Analysis id is invalid");
  // The address is per launch (a loopback port and a secret path segment), so it is asked of the shell.
  if (!mediaBaseUrl) {
    const pending = invokeDesktop<string>("plugin:media|base_url");
    mediaBaseUrl = pending;
    pending.catch(() => {
      if (mediaBaseUrl === pending) mediaBaseUrl = null;
    });
  }
  const base = String(await mediaBaseUrl).replace(/\/+$/, "");
  return `${base}/analysis/${analysisId}`;
}

export async function openExternalUrl(url: string): Promise<void> {
  if (isDesktopRuntime()) {
    await invokeDesktop("plugin:opener|open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function getAppVersion(): Promise<string | null> {
  if (!isDesktopRuntime()) return null;
  const version = await invokeDesktop<unknown>("plugin:app|version");
  return typeof version === "string" ? version : null;
}

export async function getCurrentDeepLinks(): Promise<string[]> {
  if (!isDesktopRuntime()) return [];
  const links = await invokeDesktop<unknown>("plugin:deep-link|get_current");
  return Array.isArray(links) ? links.filter((x): x is string => typeof x === "string") : [];
}

export const DEEP_LINK_EVENT = "deep-link://new-url";
export const DIAGNOSTICS_UPLOAD_NOT_CONFIGURED = "DIAGNOSTICS_UPLOAD_NOT_CONFIGURED";

// ---- storage location (used by the settings screen) ----

export interface StorageLocationFailure {
  code: string;
  requiredBytes?: number;
  availableBytes?: number;
}

export async function getDesktopStorageLocationStatus(): Promise<unknown> {
  if (!isDesktopRuntime()) throw new Error("Storage location is only available in the desktop app");
  return invokeDesktop("desktop_storage_location_status");
}

export async function setDesktopStorageLocation(path: string | null): Promise<unknown> {
  if (!isDesktopRuntime()) throw new Error("Storage location is only available in the desktop app");
  try {
    return await invokeDesktop("desktop_set_storage_location", { path });
  } catch (error) {
    throw new Error(storageLocationErrorMessage(error instanceof DesktopCommandError ? error.value : error));
  }
}

const STORAGE_LOCATION_KEYS: Record<string, TextKey> = {
  "storage_location.not_absolute": "settings.storage.location.errorNotAbsolute",
  "storage_location.not_a_directory": "settings.storage.location.errorNotDirectory",
  "storage_location.create_failed": "settings.storage.location.errorCreateFailed",
  "storage_location.not_writable": "settings.storage.location.errorNotWritable",
  "storage_location.nested": "settings.storage.location.errorNested",
  "storage_location.write_failed": "settings.storage.location.errorWriteFailed",
  "storage_location.migration_in_progress": "settings.storage.location.errorMigrationInProgress",
  "storage_location.migration_unfinished": "settings.storage.location.errorMigrationUnfinished",
};

export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let unit = 0;
  while (unit < units.length - 1 && value >= 1024 ** (unit + 1)) unit += 1;
  const scaled = value / 1024 ** unit;
  return `${unit === 0 ? Math.round(scaled).toString() : scaled.toFixed(1)} ${units[unit]}`;
}

export function storageLocationErrorMessage(value: unknown): string {
  let failure: StorageLocationFailure | null = null;
  if (typeof value === "string") failure = { code: value };
  else if (value && typeof value === "object" && typeof (value as { code?: unknown }).code === "string") {
    const v = value as Record<string, unknown>;
    failure = {
      code: v.code as string,
      requiredBytes: typeof v.requiredBytes === "number" ? v.requiredBytes : undefined,
      availableBytes: typeof v.availableBytes === "number" ? v.availableBytes : undefined,
    };
  }
  if (!failure) return t("settings.storage.location.errorUnknown");
  if (failure.code === "storage_location.insufficient_space") {
    if (failure.requiredBytes !== undefined && failure.availableBytes !== undefined) {
      return t("settings.storage.location.errorInsufficientSpace", {
        required: formatBytes(failure.requiredBytes),
        available: formatBytes(failure.availableBytes),
      });
    }
    return t("settings.storage.location.errorInsufficientSpaceUnknown");
  }
  const key = STORAGE_LOCATION_KEYS[failure.code];
  return t(key ?? "settings.storage.location.errorUnknown");
}
