// Desktop commands whose answers or failures the user reads: each failure code becomes localised text.
import { DesktopCommandError, invokeDesktop, isDesktopRuntime, rejectionText } from "../platform/bridge";
import { t, type TextKey } from "./i18n";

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

export type ScenarioOpenStatus = "scenario_dispatched" | "scenario_unmapped" | "desktop_unavailable" | "deep_link_dispatch_failed";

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
    const refusal = error instanceof DesktopCommandError ? error.value : error;
    // The refusal itself rides along, so a screen can word it again in another language.
    throw new Error(storageLocationErrorMessage(refusal), { cause: refusal });
  }
}

const STORAGE_LOCATION_KEYS: Record<string, TextKey> = {
  "storage_location.not_absolute": "settings.storage.location.errorNotAbsolute",
  "storage_location.not_a_directory": "settings.storage.location.errorNotDirectory",
  "storage_location.create_failed": "settings.storage.location.errorCreateFailed",
  "storage_location.not_writable": "settings.storage.location.errorNotWritable",
  "storage_location.nested": "settings.storage.location.errorNested",
  "storage_location.not_empty": "settings.storage.location.errorNotEmpty",
  "storage_location.edge_whitespace": "settings.storage.location.errorEdgeWhitespace",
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
