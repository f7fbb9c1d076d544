// What the settings frame hands to its sections.
import type { CalibrationLike, RunLike } from "./rules";
import type {
  CaptureStatus,
  KovaakRun,
  ExternalTelemetry,
  IncompleteCapture,
  ProviderCatalog,
  ProviderProfile as ProviderProfileAnswer,
  StorageUsage,
} from "../services/responses";

export type Json = Record<string, unknown>;

export interface ConfirmRequest {
  title: string;
  impact: string;
  action: () => Promise<void>;
}

export interface SettingsData {
  profiles: ProviderProfileAnswer[];
  catalog: ProviderCatalog | null;
  calibration: CalibrationLike | null;
  captureStatus: CaptureStatus | null;
  runs: (RunLike & KovaakRun)[];
  storageUsage: StorageUsage | null;
  incomplete: IncompleteCapture[];
}

export interface SettingsFrame extends SettingsData {
  loading: boolean;
  windowCaptureStatus: Json | null;
  telemetry: ExternalTelemetry | null;
  notify: (text: string) => void;
  ask: (title: string, impact: string, action: () => Promise<void>) => void;
  refresh: (force: boolean) => Promise<void>;
}

export const EMPTY_DATA: SettingsData = {
  profiles: [],
  catalog: null,
  calibration: null,
  captureStatus: null,
  runs: [],
  storageUsage: null,
  incomplete: [],
};

// Kept for the life of the loaded document, so a return to the page draws at once.
let snapshot: SettingsData | null = null;

export function readSnapshot(): SettingsData | null {
  return snapshot;
}

export function writeSnapshot(value: SettingsData | null): void {
  snapshot = value;
}

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
