import { invokeDesktop, isDesktopRuntime, listenDesktop } from "../platform/bridge";
import changelog from "./changelog.json";

export interface DownloadProgress {
  contentLength: number | null;
  downloadedBytes: number;
  bytesPerSecond: number;
  finished: boolean;
}

export interface DesktopUpdate {
  version: string;
  install: (onProgress?: (progress: DownloadProgress) => void) => Promise<void>;
}

export interface ChangelogItem {
  type: "new" | "imp" | "fix";
  zh: string;
  en: string;
}
export interface ChangelogEntry {
  version: string;
  date: string;
  items: ChangelogItem[];
}

export const CHANGELOG: { versions: ChangelogEntry[] } = changelog as { versions: ChangelogEntry[] };
export const UPDATER_PROGRESS_EVENT = "updater://download-progress";

const MB = 1048576;
export const formatDownloadedMb = (bytes: number) => `${(bytes / MB).toFixed(1)} MB`;
export const formatDownloadSpeed = (bytesPerSecond: number) => `${(bytesPerSecond / MB).toFixed(1)} MB/s`;

interface UpdaterEvent {
  event?: unknown;
  data?: { contentLength?: unknown; chunkLength?: unknown };
}

/** Folds one updater event into the progress record (speed smoothed over Progress events). */
export function createProgressTracker(now: () => number = Date.now) {
  let total: number | null = null;
  let received = 0;
  let speed = 0;
  let lastAt: number | null = null;
  return (e: UpdaterEvent): DownloadProgress => {
    if (e.event === "Started") {
      total = typeof e.data?.contentLength === "number" ? e.data.contentLength : null;
    } else if (e.event === "Progress") {
      const chunk = typeof e.data?.chunkLength === "number" ? e.data.chunkLength : 0;
      received += chunk;
      const at = now();
      if (lastAt !== null && at - lastAt > 0) {
        const instant = chunk / ((at - lastAt) / 1000);
        speed = speed === 0 ? instant : 0.82 * speed + 0.18 * instant;
      }
      lastAt = at;
    } else if (e.event === "Finished") {
      return { contentLength: total, downloadedBytes: received, bytesPerSecond: 0, finished: true };
    }
    return { contentLength: total, downloadedBytes: received, bytesPerSecond: speed, finished: false };
  };
}

export async function checkForDesktopUpdate(): Promise<DesktopUpdate | null> {
  if (!isDesktopRuntime()) return null;
  const found = await invokeDesktop<{ version?: unknown } | null>("plugin:updater|check", {});
  if (!found || typeof found.version !== "string") return null;
  return {
    version: found.version,
    install: async (onProgress) => {
      const track = createProgressTracker();
      const unlisten = await listenDesktop(UPDATER_PROGRESS_EVENT, (payload) => onProgress?.(track((payload ?? {}) as UpdaterEvent)));
      try {
        await invokeDesktop("plugin:updater|download_and_install", {});
      } finally {
        unlisten();
      }
      await invokeDesktop("plugin:process|restart");
    },
  };
}

export function findChangelogEntry(version: string | null): ChangelogEntry | null {
  if (!version) return null;
  return CHANGELOG.versions.find((v) => v.version === version) ?? null;
}

/** Item text in the UI language, split into a main line and an optional second line. */
export function splitChangelogItem(item: ChangelogItem, locale: string): { main: string; detail: string | null } {
  const text = locale === "en-US" ? item.en : item.zh;
  const separator = locale === "en-US" ? " — " : "——";
  const at = text.indexOf(separator);
  if (at < 0) return { main: text, detail: null };
  const detail = text.slice(at + separator.length);
  return { main: text.slice(0, at), detail: detail ? detail : null };
}
