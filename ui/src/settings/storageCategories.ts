// The storage section's rows: what each category of stored data takes.
import { t, type TextKey } from "../services/i18n";
import { asObject, safeNumber } from "../services/recordText";

export function presentStorageCategories(categories: unknown): { label: string; bytes: number }[] {
  const c = asObject(categories);
  const rows: [TextKey, string][] = [
    ["settings.storage.analysisArtifacts", "analysis_artifacts_bytes"],
    ["settings.storage.runVideo", "run_video_bytes"],
    ["settings.storage.runRaw", "run_raw_bytes"],
    ["settings.storage.incomplete", "incomplete_recovery_bytes"],
    ["settings.storage.orphanQuarantine", "orphan_quarantine_bytes"],
  ];
  return rows.map(([key, field]) => ({ label: t(key), bytes: safeNumber(c[field]) ?? 0 }));
}
