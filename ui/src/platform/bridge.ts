// The one way the UI reaches the desktop shell: window.__MZ_IPC__, installed by the shell at document
// start in the app origin's top frame. Every wrapper has a defined behaviour in an ordinary browser.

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

// ---- window operations (ignored outside the shell) ----

async function windowOp(op: string, args?: Record<string, unknown>): Promise<unknown> {
  if (!isDesktopRuntime()) return undefined;
  return invokeDesktop(`plugin:window|${op}`, { label: "main", ...args });
}

export const WINDOW_RESIZED_EVENT = "window://resized";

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
