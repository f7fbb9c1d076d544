// The card under a failed run: what failed, that the generated part is kept, and what can be done.
import { presentErrorV1Message } from "../services/client";
import { useT, type TextKey } from "../services/i18n";
import { Button } from "../kit/index";
import type { ErrorCard } from "./conversation/useConversation";

const TITLES: Record<string, TextKey> = {
  network: "coach.runError.network",
  model: "coach.runError.model",
  permission: "coach.runError.permission",
  tool: "coach.runError.tool",
};

// Codes this page gives a run itself: worded when drawn, so the card follows a switch of language.
const OWN_CODES = new Map<string, TextKey>([["run_interrupted", "coach.run.interruptedMessage"]]);

export function RunErrorCard({ card, onRetry, onLater }: { card: ErrorCard; onRetry: () => void; onLater: () => void }) {
  const t = useT();
  const expired = /jwt_expired|auth_expired/.test(card.message);
  const own = OWN_CODES.get(card.code);
  const message = own ? t(own) : (presentErrorV1Message({ code: card.code, message: card.message }) ?? card.message);
  return (
    <div className="task6-run-error" role="alert">
      <p className="task6-run-error__title">{t(TITLES[card.domain] ?? "coach.runError.default")}</p>
      <p className="task6-run-error__body">{expired ? t("member.jwt.expired") : t("coach.error.cardTail", { message })}</p>
      <div className="task6-run-error__actions">
        {expired && (
          <Button href="/account" size="compact">
            {t("coach.error.relogin")}
          </Button>
        )}
        {!expired && card.retryable && (
          <Button size="compact" onClick={onRetry}>
            {t("common.retry")}
          </Button>
        )}
        <Button size="compact" variant="ghost" onClick={onLater}>
          {t("update.prompt.later")}
        </Button>
      </div>
    </div>
  );
}
