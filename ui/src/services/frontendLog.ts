import { invokeDesktop, isDesktopRuntime } from "../platform/bridge";
import { desktopErrorMessage } from "./desktop";

export const FRONTEND_LOG_MAX = 2000;

/** Removes the desktop token from what leaves the page: desktop_token= query values and 64-hex tokens. */
export function scrubSecrets(text: string): string {
  return text.replace(/(desktop_token=)[^&\s"'#]*/gi, "$1[redacted]").replace(/(^|[^0-9a-fA-F])[0-9a-fA-F]{64}(?![0-9a-fA-F])/g, "$1[redacted]");
}

export function formatFrontendLogLine(ts: number, source: string, message: string): string {
  const cut = message.slice(0, FRONTEND_LOG_MAX);
  return `${ts} [${source}] ${scrubSecrets(cut).replace(/[\r\n\t]/g, " ")}`;
}

export function logFrontendError(source: string, message: string): void {
  try {
    const line = formatFrontendLogLine(Date.now(), source, String(message));
    if (!isDesktopRuntime()) return;
    invokeDesktop("desktop_append_frontend_log", { entry: line }).catch((error: unknown) => {
      console.error("[frontend-log] 前端错误落盘失败", desktopErrorMessage(error));
    });
  } catch {
    // never fails the caller
  }
}

export function describeThrown(value: unknown): string {
  if (value instanceof Error) return value.stack || `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  return String(value);
}

declare global {
  interface Window {
    __mireloZanditFrontendLogInstalled?: boolean;
  }
}

export function installFrontendLogHooks(): void {
  if (typeof window === "undefined" || window.__mireloZanditFrontendLogInstalled) return;
  window.__mireloZanditFrontendLogInstalled = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    const message = event.error != null ? describeThrown(event.error) : event.message ? String(event.message) : "unknown error";
    logFrontendError("window.onerror", message);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    logFrontendError("unhandledrejection", describeThrown(event.reason));
  });
}
