// Data and storage: usage, the data location with its migration, the analysis cleanup cap and the
// removal of recordings, raw traces and incomplete captures one by one.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  getAnalysisCleanupSettings,
  removeIncompleteCapture,
  removeRunEvidence,
  revealStorageItem,
  saveAnalysisCleanupSettings,
  type RevealTarget,
} from "../services/api";
import { presentStorageCategories } from "./storageCategories";
import { dateLocale, useLocale, useT } from "../services/i18n";
import { getDesktopStorageLocationStatus, setDesktopStorageLocation, storageLocationErrorMessage } from "../services/desktop";
import { isDesktopRuntime, pickDesktopDirectory } from "../platform/bridge";
import { getCoachRunActive } from "../services/coachRunActive";
import { Button, Notice, Panel } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import { usePolling } from "../lib/polling";
import { type Json, type SettingsFrame } from "./frame";
import {
  GIB,
  MAX_CLEANUP_CAP_GB,
  cleanupLimit,
  cleanupRunRows,
  evidenceKey,
  formatUsageBytes,
  migrationLine,
  migrationPhase,
  monthDay,
  type StorageLocationStatus,
} from "./rules";
import type { CleanupSettings, StorageUsage } from "../services/responses";

const LOCATION_POLL_MS = 1000;
const SWATCHES = ["var(--on-surface)", "var(--outline)", "var(--on-surface-variant)", "var(--outline-variant)", "var(--primary)"];

function UsagePanel({ usage }: { usage: StorageUsage | null }) {
  const t = useT();
  if (!isDesktopRuntime()) {
    return (
      <Notice tone="warning" title={t("settings.storage.desktopOnlyTitle")}>
        {t("settings.storage.desktopOnlyBody")}
      </Notice>
    );
  }
  if (!usage)
    return (
      <p className="settings-muted" role="status">
        {t("settings.storage.loading")}
      </p>
    );
  const rows = presentStorageCategories(usage.categories);
  const total = usage.total_bytes ?? 0;
  return (
    <Panel title={t("settings.storage.usageTitle")}>
      <p className="settings-usage-total">
        <strong data-role="usage-total">{formatUsageBytes(total)}</strong> <span className="settings-muted">{t("settings.storage.total")}</span>
      </p>
      <div className="settings-usage-bar" aria-hidden="true">
        {total > 0 && rows.map((row, i) => <span key={row.label} style={{ width: `${(row.bytes / total) * 100}%`, background: SWATCHES[i % SWATCHES.length] }} />)}
      </div>
      <ul className="settings-legend">
        {rows.map((row, i) => (
          <li key={row.label}>
            <span className="settings-legend__swatch" style={{ background: SWATCHES[i % SWATCHES.length] }} aria-hidden="true" />
            {row.label} {formatUsageBytes(row.bytes)}
            {total > 0 && ` · ${Math.round((row.bytes / total) * 100)}%`}
          </li>
        ))}
      </ul>
    </Panel>
  );
}

async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall back to a hidden field and the document's copy command
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.appendChild(field);
  field.select();
  try {
    if (!document.execCommand("copy")) throw new Error("copy refused");
  } finally {
    field.remove();
  }
}

function LocationPanel({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  const [status, setStatus] = useState<StorageLocationStatus | null>(null);
  // Kept as what went wrong, not as text: the line is worded when drawn, in the language shown then.
  const [error, setError] = useState<{ refusal: unknown } | "picker" | null>(null);
  const [picking, setPicking] = useState(false);
  const phase = migrationPhase(status);

  const read = useCallback(
    () =>
      getDesktopStorageLocationStatus()
        .then((answer) => setStatus(answer as StorageLocationStatus))
        .catch(() => {}),
    [],
  );
  useEffect(() => void read(), [read]);
  usePolling(read, LOCATION_POLL_MS, { enabled: phase === "planned" || phase === "running" });

  const effective = typeof status?.effectiveRoot === "string" ? status.effectiveRoot : null;
  const customRoot = typeof status?.customRoot === "string" ? status.customRoot : null;
  const defaultRoot = typeof status?.defaultRoot === "string" ? status.defaultRoot : "";
  const running = phase === "running";
  const line = migrationLine(status?.migration, t, status?.effectiveRoot);

  const move = (path: string | null) => async () => {
    try {
      const answer = (await setDesktopStorageLocation(path)) as StorageLocationStatus;
      setStatus(answer);
      setError(null);
      const shown = typeof answer?.customRoot === "string" ? answer.customRoot : typeof answer?.defaultRoot === "string" ? answer.defaultRoot : "";
      frame.notify(t("settings.storage.location.restartPending", { path: shown }));
    } catch (failure) {
      setError({ refusal: failure instanceof Error ? failure.cause : failure });
    }
  };

  const change = async () => {
    if (getCoachRunActive()) {
      frame.notify(t("settings.storage.location.coachBusy"));
      return;
    }
    setPicking(true);
    let chosen: string | null;
    try {
      chosen = await pickDesktopDirectory(t("settings.storage.location.pickerTitle"));
    } catch {
      setError("picker");
      return;
    } finally {
      setPicking(false);
    }
    if (!chosen) return;
    frame.ask(t("settings.storage.location.changeTitle"), t("settings.storage.location.changeImpact", { from: effective ?? "", to: chosen }), move(chosen));
  };

  const restore = () => {
    if (getCoachRunActive()) {
      frame.notify(t("settings.storage.location.coachBusy"));
      return;
    }
    frame.ask(t("settings.storage.location.restoreTitle"), t("settings.storage.location.restoreImpact", { to: defaultRoot }), move(null));
  };

  const copy = () => {
    if (!effective) return;
    copyText(effective).then(
      () => frame.notify(t("settings.storage.location.copied")),
      () => frame.notify(t("settings.storage.location.copyFailed")),
    );
  };

  return (
    <Panel title={t("settings.storage.location.title")} id="storage-location">
      <p className="settings-desc">{t("settings.storage.location.desc")}</p>
      <div className="settings-row">
        <span className="settings-field__label">{t("settings.storage.location.current")}</span>
        <code className="settings-path" data-role="effective-root">
          {effective ?? t("settings.storage.loading")}
        </code>
        <Button variant="ghost" size="compact" disabled={!effective} onClick={copy}>
          {t("settings.storage.location.copy")}
        </Button>
      </div>
      {status?.restartRequired === true && (
        <p className="settings-hint" data-role="restart-pending">
          {t("settings.storage.location.restartPending", { path: customRoot ?? defaultRoot })}
        </p>
      )}
      {line && (
        <p className="settings-hint" data-role="migration-line" data-tone={line.failed ? "error" : undefined} data-phase={phase ?? undefined}>
          {line.text}
        </p>
      )}
      {error && (
        <p className="settings-error-line" role="alert" data-role="location-error">
          {error === "picker" ? t("settings.storage.location.pickerFailed") : storageLocationErrorMessage(error.refusal)}
        </p>
      )}
      <div className="settings-actions">
        <BusyButton variant="secondary" busy={picking} disabled={running} onClick={() => void change()}>
          {t("settings.storage.location.change")}
        </BusyButton>
        <Button variant="ghost" disabled={picking || !customRoot || running} onClick={restore}>
          {t("settings.storage.location.restore")}
        </Button>
      </div>
    </Panel>
  );
}

function CleanupCapPanel({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  const [settings, setSettings] = useState<CleanupSettings | null>(null);
  const [failed, setFailed] = useState(false);
  const [enabled, setEnabled] = useState(true);
  const [limit, setLimit] = useState("10");
  const [saving, setSaving] = useState(false);
  // What the user changed before the first answer came stays as typed: the answer fills only the rest.
  const edited = useRef({ enabled: false, limit: false });

  const take = (answer: CleanupSettings, keepEdits = false) => {
    setSettings(answer);
    if (!(keepEdits && edited.current.enabled)) setEnabled(answer.enabled);
    if (!(keepEdits && edited.current.limit)) setLimit(answer.limit_bytes !== undefined ? String(Math.round(answer.limit_bytes / GIB)) : "10");
  };
  useEffect(() => {
    getAnalysisCleanupSettings()
      .then((answer) => take(answer, true))
      .catch(() => setFailed(true));
  }, []);

  const apply = async () => {
    const checked = cleanupLimit(limit);
    if ("error" in checked) {
      frame.notify(t(checked.error));
      return;
    }
    const { bytes } = checked;
    setSaving(true);
    try {
      take(await saveAnalysisCleanupSettings(enabled, bytes / GIB));
      frame.notify(t("settings.storage.cleanupCap.applied"));
    } catch {
      frame.notify(t("settings.storage.cleanupCap.applyFailed"));
    } finally {
      setSaving(false);
    }
  };

  const removed = settings?.last_run?.removed ?? null;
  const freed = removed?.reduce((sum, item) => sum + item.bytes, 0) ?? 0;

  return (
    <Panel title={t("settings.storage.cleanupCap.title")}>
      <p className="settings-desc">{t("settings.storage.cleanupCap.desc")}</p>
      {failed && <p className="settings-error-line">{t("settings.storage.cleanupCap.loadFailed")}</p>}
      {!failed && !settings && (
        <p className="settings-muted" role="status">
          {t("settings.storage.loading")}
        </p>
      )}
      <div className="settings-row">
        <label className="settings-check">
          <input
            type="checkbox"
            checked={enabled}
            onChange={(e) => {
              edited.current.enabled = true;
              setEnabled(e.target.checked);
            }}
          />
          <span>{t("settings.storage.cleanupCap.enable")}</span>
        </label>
        <label className="settings-field settings-field--inline">
          <span className="settings-field__label">{t("settings.storage.cleanupCap.limitLabel")}</span>
          <input
            className="mz-field__control"
            type="number"
            min={1}
            max={MAX_CLEANUP_CAP_GB}
            step={1}
            inputMode="decimal"
            value={limit}
            onChange={(e) => {
              edited.current.limit = true;
              setLimit(e.target.value);
            }}
          />
        </label>
        <BusyButton variant="secondary" busy={saving} onClick={() => void apply()}>
          {t("settings.storage.cleanupCap.apply")}
        </BusyButton>
      </div>
      <p className="settings-hint">
        {removed
          ? t("settings.storage.cleanupCap.lastRun", { count: removed.length, bytes: formatUsageBytes(freed) })
          : t("settings.storage.cleanupCap.lastRunNone")}
      </p>
    </Panel>
  );
}

function CleanupItemsPanel({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  useLocale();
  const desktop = isDesktopRuntime();
  const rows = cleanupRunRows(frame.runs);
  const incomplete = [...frame.incomplete].sort((a, b) => (Number(b.size_bytes) || 0) - (Number(a.size_bytes) || 0));

  const reveal = (target: RevealTarget) => {
    revealStorageItem(target).catch(() => frame.notify(t("settings.feedback.revealFailed")));
  };

  return (
    <Panel title={t("settings.storage.cleanupTitle")}>
      {desktop && rows.length === 0 && incomplete.length === 0 && <p className="settings-muted">{t("settings.storage.emptyCleanup")}</p>}
      {desktop && (rows.length > 0 || incomplete.length > 0) && (
        <ul className="settings-list">
          {rows.map(({ run, kinds, size }) => {
            const id = Number(run.id);
            const day = monthDay(run.training_at, dateLocale()) ?? monthDay(run.created_at, dateLocale());
            const meta = [t(evidenceKey(kinds, "evidence")), size !== null ? formatUsageBytes(size) : null, day].filter(Boolean).join(" · ");
            return (
              <li key={`run-${id}`} className="settings-list__row" data-run-id={id}>
                <span className="settings-list__main">
                  <strong>{typeof run.scenario === "string" && run.scenario ? run.scenario : t("settings.storage.unknownScenario")}</strong>
                  <span className="settings-muted">{meta}</span>
                </span>
                <Button variant="ghost" size="compact" onClick={() => reveal({ kind: kinds.includes("video") ? "run_video" : "run_raw", run_id: id })}>
                  {t("settings.storage.openLocation")}
                </Button>
                <Button
                  variant="danger"
                  size="compact"
                  onClick={() =>
                    frame.ask(t(evidenceKey(kinds, "remove")), t(evidenceKey(kinds, "impact")), async () => {
                      for (const kind of kinds) await removeRunEvidence(id, kind);
                    })
                  }
                >
                  {t("settings.storage.remove")}
                </Button>
              </li>
            );
          })}
          {incomplete.map((item) => {
            const ref = item.item_ref ?? "";
            const day = monthDay(item.created_at, dateLocale());
            const reason = item.reason === "interrupted_finalization" ? t("settings.storage.reasonInterrupted") : t("settings.storage.reasonUncategorized");
            const impact = item.impact?.message;
            return (
              <li key={`incomplete-${ref}`} className="settings-list__row" data-item-ref={ref}>
                <span className="settings-list__main">
                  <strong>{t("settings.storage.incomplete")}</strong>
                  <span className="settings-muted">{[formatUsageBytes(item.size_bytes), day, reason].filter(Boolean).join(" · ")}</span>
                </span>
                <Button variant="ghost" size="compact" onClick={() => reveal({ kind: "incomplete_capture", item_ref: ref })}>
                  {t("settings.storage.openLocation")}
                </Button>
                <Button
                  variant="danger"
                  size="compact"
                  disabled={!item.removable}
                  onClick={() => frame.ask(t("settings.storage.removeIncompleteTitle"), impact ?? "", () => removeIncompleteCapture(ref))}
                >
                  {t("settings.storage.remove")}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </Panel>
  );
}

export function StorageSection({ frame }: { frame: SettingsFrame }) {
  const desktop = isDesktopRuntime();
  return (
    <div className="settings-panels">
      <UsagePanel usage={frame.storageUsage} />
      {desktop && <LocationPanel frame={frame} />}
      {desktop && <CleanupCapPanel frame={frame} />}
      <CleanupItemsPanel frame={frame} />
    </div>
  );
}
