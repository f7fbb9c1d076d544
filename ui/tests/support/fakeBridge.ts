// A fake desktop shell for browser tests: installs window.__MZ_IPC__ at document start and records calls.
export interface FakeBridgeConfig {
  connection?: { baseUrl: string; token: string; sidecarUrl: string };
  /** Answer "runtime.starting" until this many ms after the page started (page clock). */
  startingForMs?: number;
  /** Answer "runtime.failed" once starting is over. */
  failed?: boolean;
  /** Path the save dialog returns; null = cancelled. */
  saveDialogPath?: string | null;
  exportError?: string | null;
  appVersion?: string;
  deepLinks?: string[];
  /** What the updater check offers (null: no update). */
  update?: { version: string } | null;
  /** What plugin:media|base_url answers (the managed-video origin and its per-launch path). */
  mediaBaseUrl?: string;
}

export interface FakeCall {
  command: string;
  args: unknown;
  at: number;
}

/** Runs in the page; keep it self-contained. */
export function installFakeBridge(config: FakeBridgeConfig): void {
  const startedAt = Date.now();
  const calls: FakeCall[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const w = window as unknown as Record<string, unknown>;
  const fake = {
    maximized: false,
    calls,
    emit(event: string, payload: unknown) {
      listeners.get(event)?.forEach((fn) => fn(payload));
    },
  };
  w.__MZ_FAKE__ = fake;
  const answer = (command: string, args: Record<string, unknown>): unknown => {
    switch (command) {
      case "desktop_runtime_connection":
        if (Date.now() - startedAt < (config.startingForMs ?? 0)) throw "runtime.starting";
        if (config.failed) throw "runtime.failed";
        return config.connection;
      case "plugin:dialog|save":
        return config.saveDialogPath ?? null;
      case "desktop_export_capture_diagnostics":
        if (config.exportError) throw config.exportError;
        return args.path;
      case "desktop_capture_coordinator_set_enabled":
        return { enabled: args.enabled === true };
      case "plugin:app|version":
        return config.appVersion ?? "1.4.21";
      case "plugin:deep-link|get_current":
        return config.deepLinks ?? [];
      case "plugin:updater|check":
        return config.update ?? null;
      case "plugin:window|is_maximized":
        return fake.maximized;
      case "plugin:media|base_url":
        return config.mediaBaseUrl ?? "http://127.0.0.1:9/media-token";
      default:
        return null;
    }
  };
  w.__MZ_IPC__ = {
    invoke(command: string, args?: Record<string, unknown>) {
      calls.push({ command, args: args ?? {}, at: Date.now() });
      return new Promise((resolve, reject) => {
        try {
          resolve(answer(command, args ?? {}));
        } catch (error) {
          reject(error);
        }
      });
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => listeners.get(event)?.delete(handler));
    },
  };
}
