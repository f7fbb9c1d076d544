// The shell commands the settings screen calls, on top of the fake bridge: storage location and its
// migration, the folder picker, the capture switch and the window-capture status. Installed as a
// second init script, it answers these commands and hands everything else to the fake bridge.
import type { Page } from "playwright-core";

export interface SettingsShellConfig {
  /** What the storage-location status answers; null makes the status command fail. */
  location?: Record<string, unknown> | null;
  /** Rejection of desktop_set_storage_location (a code text or an object), or undefined to accept. */
  setLocationError?: unknown;
  /** Paths the folder dialog answers in turn; null = cancelled; "throw" = the dialog fails. */
  folders?: (string | null)[];
  windowCapture?: Record<string, unknown> | null;
  /** ms the capture switch takes before it answers, and its rejection text if it fails. */
  switchDelayMs?: number;
  switchError?: string | null;
}

/** Runs in the page; keep it self-contained. */
export function installSettingsShell(config: SettingsShellConfig): void {
  const w = window as unknown as Record<string, unknown>;
  const state = {
    config,
    location:
      config.location === undefined
        ? {
            effectiveRoot: "/home/player/.local/share/com.mirelozandit.desktop",
            defaultRoot: "/home/player/.local/share/com.mirelozandit.desktop",
            customRoot: null,
            restartRequired: false,
            migration: null,
          }
        : config.location,
    folders: [...(config.folders ?? [])],
  };
  w.__MZ_SETTINGS_SHELL__ = state;
  const fake = w.__MZ_FAKE__ as { calls: { command: string; args: unknown; at: number }[] };
  const base = w.__MZ_IPC__ as { invoke: (c: string, a?: Record<string, unknown>) => Promise<unknown>; listen: unknown };
  const own = (command: string, args: Record<string, unknown>): Promise<unknown> | undefined => {
    const c = state.config;
    switch (command) {
      case "desktop_storage_location_status":
        return state.location ? Promise.resolve(JSON.parse(JSON.stringify(state.location))) : Promise.reject("storage state unavailable");
      case "desktop_set_storage_location": {
        if (c.setLocationError !== undefined) return Promise.reject(c.setLocationError);
        const loc = state.location as Record<string, unknown>;
        const path = typeof args.path === "string" && args.path.trim() ? args.path.trim() : null;
        const target = path ?? (loc.defaultRoot as string);
        state.location = {
          ...loc,
          customRoot: path,
          restartRequired: target !== loc.effectiveRoot,
          migration: {
            sourceRoot: loc.effectiveRoot,
            targetRoot: target,
            phase: target === loc.effectiveRoot ? "done" : "planned",
            movedEntries: [],
            pendingEntries: [],
            supersededFiles: [],
            totalBytes: 0,
            copiedBytes: 0,
            error: null,
            updatedAt: "2026-12-14T10:00:00Z",
          },
        };
        return Promise.resolve(JSON.parse(JSON.stringify(state.location)));
      }
      case "plugin:dialog|open": {
        const next = state.folders.length > 0 ? state.folders.shift() : null;
        return next === "throw" ? Promise.reject("dialog failed") : Promise.resolve(next ?? null);
      }
      case "desktop_window_capture_status":
        return Promise.resolve(c.windowCapture ?? { encoderPath: null });
      case "desktop_capture_coordinator_set_enabled":
        return new Promise((resolve, reject) =>
          setTimeout(() => (c.switchError ? reject(c.switchError) : resolve({ enabled: args.enabled === true })), c.switchDelayMs ?? 0),
        );
      case "desktop_collect_capture_diagnostics":
        return Promise.resolve("{}");
      default:
        return undefined;
    }
  };
  w.__MZ_IPC__ = {
    invoke(command: string, args?: Record<string, unknown>) {
      const answer = own(command, args ?? {});
      if (answer === undefined) return base.invoke(command, args);
      fake.calls.push({ command, args: args ?? {}, at: Date.now() });
      return answer;
    },
    listen: base.listen,
  };
}

export async function addSettingsShell(page: Page, config: SettingsShellConfig = {}): Promise<void> {
  await page.addInitScript(installSettingsShell, config);
}

/** Commands the page sent to the fake shell, oldest first. */
export async function shellCalls(page: Page, command: string): Promise<unknown[]> {
  return page.evaluate(
    (name) =>
      ((window as unknown as { __MZ_FAKE__: { calls: { command: string; args: unknown }[] } }).__MZ_FAKE__.calls ?? [])
        .filter((c) => c.command === name)
        .map((c) => c.args),
    command,
  );
}
