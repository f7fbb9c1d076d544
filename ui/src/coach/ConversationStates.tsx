// What the conversation shows before it can be used: the coach's status being read, a provider that
// needs setting up, or a session that could not be read.
import { useT, type TextKey } from "../services/i18n";
import { Button, ErrorState, Status } from "../kit/index";

const CAPABILITY_KEYS: Record<string, TextKey> = {
  unconfigured: "coach.capability.unconfigured",
  auth_expired: "coach.capability.authExpired",
  needs_reauth: "coach.capability.needsReauth",
  model_unavailable: "coach.capability.modelUnavailable",
  connection_failed: "coach.capability.connectionFailed",
  unavailable: "coach.capability.unavailable",
};

export function CapabilityState({ capability }: { capability: string }) {
  const t = useT();
  if (capability === "loading") {
    return (
      <div className="task6-coach-state">
        <Status tone="neutral">{t("coach.state.loadingCoach")}</Status>
      </div>
    );
  }
  const key = CAPABILITY_KEYS[capability] ?? "coach.capability.unavailable";
  return (
    <div className="task6-coach-state" data-capability={capability}>
      <Status tone={capability === "unavailable" ? "error" : "warning"}>{t(key)}</Status>
      <h2 className="task6-coach-state__title">{t(capability === "unconfigured" ? "coach.state.activate" : "coach.state.restore")}</h2>
      <p className="task6-coach-state__body">{t("coach.state.body")}</p>
      <Button href="/settings" variant="primary">
        {t("coach.state.openSettings")}
      </Button>
    </div>
  );
}

export function SessionReadFailed({ onRetry }: { onRetry: () => void }) {
  const t = useT();
  return (
    <div className="task6-coach-state">
      <ErrorState title={t("coach.state.unavailable")}>
        <Button variant="secondary" onClick={onRetry}>
          {t("common.retry")}
        </Button>
      </ErrorState>
    </div>
  );
}
