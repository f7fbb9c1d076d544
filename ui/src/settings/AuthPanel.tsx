// One provider authorisation as the settings show it: its link or device code, a prompt to answer, the
// retry countdown, its error and a cancel button.
import { useEffect, useState } from "react";
import { useNow } from "../lib/polling";
import { useT, type TextKey } from "../services/i18n";
import { isDesktopRuntime, openExternalUrl } from "../platform/bridge";
import { isAuthTerminal } from "../services/providerProfiles";
import { Button, Notice } from "../kit/index";
import type { AuthOperation } from "../providers/authorization";

export function openLink(url: string) {
  if (isDesktopRuntime()) openExternalUrl(url).catch(() => {});
  else window.open(url, "_blank", "noopener,noreferrer");
}

export function AuthPanel({
  operation,
  onSubmit,
  onCancel,
  onRetry,
}: {
  operation: AuthOperation;
  onSubmit: (promptId: string, value: string) => Promise<void>;
  onCancel: () => void;
  onRetry: () => void;
}) {
  const t = useT();
  const [input, setInput] = useState("");
  const retryAt = operation.retry_at ?? null;
  const now = useNow(250, retryAt !== null);
  const seconds = retryAt === null ? 0 : Math.max(0, Math.ceil((retryAt - now) / 1000));

  const status = operation.status ?? "running";
  const tone = status === "succeeded" ? "success" : status === "failed" || status === "timed_out" ? "error" : "info";
  const statusKey: Record<string, TextKey> = {
    running: "settings.provider.authRunning",
    awaiting_input: "settings.provider.authAwaitingInput",
    succeeded: "settings.provider.authSucceeded",
    failed: "settings.provider.authFailed",
    cancelled: "settings.provider.authCancelled",
    timed_out: "settings.provider.authTimedOut",
  };
  const prompt = operation.prompts[0];
  const promptId = prompt?.prompt_id ?? "";
  const message = prompt?.message ?? "";
  const submit = async () => {
    if (!input.trim()) return;
    await onSubmit(promptId, input);
    setInput("");
  };

  return (
    <div className="settings-auth" aria-live="polite" data-role="auth-operation">
      <div className="settings-row">
        <strong>{t("settings.provider.authSectionTitle")}</strong>
        <span className="settings-chip" data-tone={tone === "success" ? "ok" : tone === "error" ? "warning" : "new"} data-status={status}>
          {t(statusKey[status] ?? "settings.provider.authRunning")}
        </span>
      </div>
      {operation.events.map((event, i) => {
        if (event.type === "auth_url" && event.url !== undefined) {
          const url = event.url;
          return (
            <p key={i} className="settings-desc">
              <a
                href={url}
                onClick={(e) => {
                  e.preventDefault();
                  openLink(url);
                }}
              >
                {t("settings.provider.openAuthPage")}
              </a>
            </p>
          );
        }
        if (event.type === "device_code") {
          const uri = event.verification_uri ?? "";
          return (
            <p key={i} className="settings-desc" data-role="device-code">
              {t("settings.provider.deviceCode")} <strong>{event.user_code ?? ""}</strong>
              {" · "}
              <a
                href={uri}
                onClick={(e) => {
                  e.preventDefault();
                  if (uri) openLink(uri);
                }}
              >
                {t("settings.provider.verifyLink")}
              </a>
            </p>
          );
        }
        if (event.type === "progress")
          return (
            <p key={i} className="settings-hint">
              {event.message ?? ""}
            </p>
          );
        return null;
      })}
      {prompt && (
        <label className="settings-field">
          <span className="settings-field__label">{message}</span>
          <span className="settings-row">
            {prompt.type === "select" ? (
              <select className="mz-field__control settings-grow" value={input} onChange={(e) => setInput(e.target.value)}>
                <option value="">{t("settings.provider.selectPrompt")}</option>
                {prompt.options.map((o) => (
                  <option key={o.id} value={o.id}>
                    {o.label ?? o.id}
                  </option>
                ))}
              </select>
            ) : (
              <input
                className="mz-field__control settings-grow"
                type={prompt.type === "secret" ? "password" : "text"}
                value={input}
                onChange={(e) => setInput(e.target.value)}
              />
            )}
            <Button variant="primary" size="compact" disabled={!input.trim()} onClick={() => void submit()}>
              {t("settings.provider.submit")}
            </Button>
          </span>
        </label>
      )}
      {retryAt !== null && seconds > 0 && (
        <Notice tone="info">
          <p>{t("settings.provider.authRetryCountdown", { seconds })}</p>
          <Button variant="secondary" size="compact" onClick={onRetry}>
            {t("settings.provider.authRetryNow")}
          </Button>
        </Notice>
      )}
      {operation.error?.message && <Notice tone="error">{operation.error.message}</Notice>}
      {!isAuthTerminal(operation) && (
        <div>
          <Button variant="ghost" size="compact" onClick={onCancel}>
            {t("settings.provider.cancelAuth")}
          </Button>
        </div>
      )}
    </div>
  );
}
