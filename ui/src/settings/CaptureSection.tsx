// Auto capture and performance sections, and the two status polls the frame runs for them.
import { useEffect, useRef, useState } from "react";
import { getCaptureStatus, getExternalTelemetry } from "../services/api";
import { uploadDesktopCaptureDiagnostics } from "../services/client";
import { describeCaptureRunEvent, summarizeCaptureRunStatus } from "./captureRuns";
import { useT, type TextKey } from "../services/i18n";
import { DIAGNOSTICS_UPLOAD_NOT_CONFIGURED, getDesktopWindowCaptureStatus, isDesktopRuntime, setDesktopCaptureEnabled } from "../platform/bridge";
import { exportDesktopCaptureDiagnostics } from "../services/desktop";
import { logFrontendError } from "../services/frontendLog";
import { Button, Notice, Panel } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import { usePolling } from "../lib/polling";
import { errorMessage, type Json, type SettingsFrame } from "./frame";
import { captureIssue, encoderChip, foldCaptureStatus, recentRuns, restartExhausted, triState } from "./rules";
import type { CaptureStatus, ExternalTelemetry } from "../services/responses";

export const STATUS_POLL_MS = 3000;

export interface CapturePolls {
  captureStatus: CaptureStatus | null;
  windowCaptureStatus: Json | null;
  telemetry: ExternalTelemetry | null;
}

/** Capture status every 3 s (first from the page's load), window-capture status at once and every 3 s; both stop while hidden. */
export function useCapturePolls(loaded: CaptureStatus | null): CapturePolls {
  const desktop = isDesktopRuntime();
  const [shown, setShown] = useState<CaptureStatus | null>(loaded);
  const [windowCapture, setWindowCapture] = useState<Json | null>(null);
  const [telemetry, setTelemetry] = useState<ExternalTelemetry | null>(null);
  const unavailableRun = useRef(0);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  useEffect(() => {
    setShown(loaded);
    unavailableRun.current = 0;
  }, [loaded]);

  usePolling(
    (signal) =>
      Promise.all([
        getExternalTelemetry()
          .then((answer) => !signal.aborted && setTelemetry(answer))
          .catch(() => {}),
        getCaptureStatus()
          .then((answer) => {
            if (signal.aborted) return;
            const next = foldCaptureStatus(shownRef.current, unavailableRun.current, answer);
            unavailableRun.current = next.unavailableRun;
            setShown(next.shown);
          })
          .catch(() => {}),
      ]),
    STATUS_POLL_MS,
    { enabled: desktop, visibleOnly: true },
  );
  usePolling(
    (signal) =>
      getDesktopWindowCaptureStatus()
        .then((answer) => !signal.aborted && setWindowCapture((answer ?? null) as Json | null))
        .catch(() => {}),
    STATUS_POLL_MS,
    { enabled: desktop, visibleOnly: true, immediate: true },
  );

  return { captureStatus: shown, windowCaptureStatus: windowCapture, telemetry };
}

function uploadFailureText(message: string): TextKey {
  if (message === "UPLOAD_RATE_LIMITED") return "settings.feedback.uploadRateLimited";
  if (message === "UPLOAD_QUOTA_EXCEEDED") return "settings.feedback.uploadQuotaExceeded";
  if (message === DIAGNOSTICS_UPLOAD_NOT_CONFIGURED) return "settings.feedback.uploadNotConfigured";
  return "settings.feedback.uploadFailed";
}

export function CaptureSection({ frame, polls }: { frame: SettingsFrame; polls: CapturePolls }) {
  const t = useT();
  const desktop = isDesktopRuntime();
  const [consent, setConsent] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [ticket, setTicket] = useState<string | null>(null);
  const status = polls.captureStatus;
  const issue = captureIssue(status, polls.telemetry);

  const toggle = async () => {
    if (!status || status.capture_enabled === undefined || switching) return;
    // Switching off can take up to a minute; the button shows it is busy until the shell answers.
    setSwitching(true);
    try {
      await setDesktopCaptureEnabled(!status.capture_enabled);
      await frame.refresh(true);
    } catch (error) {
      logFrontendError("capture-toggle", errorMessage(error));
      frame.notify(t("settings.feedback.opIncomplete"));
    } finally {
      setSwitching(false);
    }
  };

  const upload = async () => {
    setUploading(true);
    try {
      const id = await uploadDesktopCaptureDiagnostics();
      setTicket(id);
      frame.notify(t("settings.feedback.uploadDone", { id }));
    } catch (error) {
      const message = errorMessage(error);
      logFrontendError("capture-diagnostics-upload", message);
      frame.notify(t(uploadFailureText(message)));
    } finally {
      setUploading(false);
    }
  };

  const exportLogs = async () => {
    setExporting(true);
    try {
      const path = await exportDesktopCaptureDiagnostics();
      if (path) frame.notify(t("settings.feedback.logsExported", { path }));
    } catch (error) {
      logFrontendError("capture-diagnostics-export", errorMessage(error));
      frame.notify(t("settings.feedback.logsExportFailed"));
    } finally {
      setExporting(false);
    }
  };

  const enabled = status?.capture_enabled;
  const suffix = enabled === true ? t("settings.capture.standbySuffix") : enabled === false ? t("settings.capture.offSuffix") : "";
  const runs = desktop ? recentRuns(frame.runs) : [];

  return (
    <div className="settings-panels">
      <Panel
        title={
          <span className="settings-title-with-dot">
            {t("settings.capture.title")}
            {issue && (
              <span className="settings-dot" data-tone="error" title={t("settings.capture.dotIssue")} aria-label={t("settings.capture.dotIssue")} role="img" />
            )}
          </span>
        }
        id="external-telemetry"
      >
        <p className="settings-desc">{t("settings.capture.desc")}</p>
        {!desktop ? (
          <Notice tone="warning" title={t("settings.capture.browserTitle")}>
            {t("settings.capture.browserBody")}
          </Notice>
        ) : !status ? (
          <p className="settings-muted" role="status">
            {t("settings.capture.loading")}
          </p>
        ) : (
          <>
            {status.availability === "unavailable" && (
              <Notice tone="error" title={t("settings.capture.unavailableTitle")}>
                {status.error?.message || t("settings.capture.unavailableBody")}
              </Notice>
            )}
            {restartExhausted(status) && (
              <Notice tone="error" title={t("settings.capture.restartExhaustedTitle")}>
                {t("settings.capture.restartExhaustedBody")}
              </Notice>
            )}
            <div className="settings-row settings-capture-toggle">
              <p className="settings-desc" data-role="capture-state">
                {t("settings.capture.togglePrefix")}
                {suffix}
                {" · "}
                {triState(status.kovaak_process_present, "settings.capture.processPresent", "settings.capture.processAbsent", t)}
              </p>
              {enabled !== undefined ? (
                <BusyButton variant={enabled ? "secondary" : "primary"} busy={switching} disabled={!enabled && !consent} onClick={() => void toggle()}>
                  {t(enabled ? "settings.capture.turnOff" : "settings.capture.enable")}
                </BusyButton>
              ) : (
                <span className="settings-state-word" data-tone={enabled === true ? "ok" : undefined}>
                  {triState(enabled, "settings.capture.standby", "settings.capture.off", t)}
                </span>
              )}
            </div>
            {enabled === false && (
              <label className="settings-check">
                <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
                <span>{t("settings.capture.consent")}</span>
              </label>
            )}
          </>
        )}
      </Panel>
      {desktop && runs.length > 0 && (
        <Panel title={t("settings.capture.recentTitle")}>
          <ul className="settings-list">
            {runs.map((run, i) => {
              const d = describeCaptureRunEvent({
                scenario: run.scenario,
                video_attached: !!run.video_artifact_ref,
                raw_attached: run.trace_quality?.state === "attached",
                video_error: run.video_error,
                trace_error: run.trace_error,
                finalization_state: run.finalization_state,
              });
              const summary = summarizeCaptureRunStatus(d.videoStatus, d.traceStatus);
              return (
                <li
                  key={run.run_ref}
                  className="settings-list__row"
                  data-tone={summary.tone}
                  title={t("settings.capture.runHoverTitle", { video: d.videoLabel, trace: d.traceLabel })}
                >
                  <span className="settings-dot" data-tone={summary.tone} aria-hidden="true" />
                  <span className="settings-list__main">{d.scenario}</span>
                  <span className="settings-list__side">{summary.word}</span>
                </li>
              );
            })}
          </ul>
        </Panel>
      )}
      {desktop && (
        <Panel>
          <div className="settings-actions">
            <BusyButton variant="primary" busy={uploading} onClick={() => void upload()}>
              {t(uploading ? "settings.capture.uploading" : "settings.capture.uploadButton")}
            </BusyButton>
            <BusyButton variant="secondary" busy={exporting} onClick={() => void exportLogs()}>
              {t(exporting ? "settings.capture.packingLogs" : "settings.capture.exportLogs")}
            </BusyButton>
          </div>
          {ticket && <p className="settings-hint">{t("settings.capture.lastUploadId", { id: ticket })}</p>}
          <p className="settings-hint">{t("settings.capture.diagnosticsHint")}</p>
        </Panel>
      )}
    </div>
  );
}

export function PerformanceSection({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  if (!isDesktopRuntime()) return <p className="settings-muted">{t("settings.performance.desktopOnly")}</p>;
  const status = frame.windowCaptureStatus;
  if (!status)
    return (
      <p className="settings-muted" role="status">
        {t("settings.performance.loading")}
      </p>
    );
  const chip = encoderChip(status.encoderPath ?? null, t);
  return (
    <Panel>
      <div className="settings-row">
        <span className="settings-field__label">{t("settings.performance.encoderPathLabel")}</span>
        <span className="settings-chip" data-tone={chip.tone} data-role="encoder-chip">
          {chip.text}
        </span>
      </div>
    </Panel>
  );
}
