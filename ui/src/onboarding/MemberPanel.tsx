// Step 1 on the member path: sign-in in the browser, then the hosted service's connection.
import { useT } from "../services/i18n";
import { Button, Notice } from "../kit/index";
import type { MemberSignIn } from "./memberSignIn";

export function MemberPanel({
  member,
  desktop,
  onContinue,
  onUseCustom,
}: {
  member: MemberSignIn;
  desktop: boolean;
  onContinue: () => void;
  onUseCustom: () => void;
}) {
  const t = useT();
  const useByok = (
    <Button variant="ghost" onClick={onUseCustom}>
      {t("member.common.useByok")}
    </Button>
  );
  return (
    <section className="mz-onboarding__panel mz-onboarding__member" data-stage={member.stage}>
      <h1 className="mz-onboarding__title">{t("onboarding.member.title")}</h1>
      {member.stage === "waiting" && (
        <>
          <div className="mz-onboarding__card">
            <span className="mz-onboarding__glyph" aria-hidden="true">
              🌐
            </span>
            <h2>{t("member.waiting.title")}</h2>
            <p>{t("member.waiting.body")}</p>
            <p className="mz-onboarding__hint">
              {t("member.waiting.reopenHint")}{" "}
              <button type="button" className="mz-onboarding__link" onClick={member.reopen} disabled={!desktop}>
                {t("onboarding.member.reopenLink")}
              </button>
            </p>
          </div>
          <Button variant="secondary" onClick={member.reopen} disabled={member.busy || !desktop}>
            {t("member.waiting.reopenBrowser")}
          </Button>
          {useByok}
          {member.message && <Notice tone="warning">{member.message}</Notice>}
        </>
      )}
      {member.stage === "member" && (
        <>
          <div className="mz-onboarding__card">
            <span className="mz-onboarding__glyph" aria-hidden="true">
              ✅
            </span>
            <h2>{t("member.connected.title")}</h2>
            <p className="mz-onboarding__connected">● {t("member.waiting.connected")}</p>
          </div>
          <Button onClick={onContinue}>{t("member.common.continue")}</Button>
        </>
      )}
      {member.stage === "test_failed" && (
        <>
          <div className="mz-onboarding__card" data-tone="error">
            <span className="mz-onboarding__glyph" aria-hidden="true">
              ⚠️
            </span>
            <h2>{t("member.testFailed.headline")}</h2>
            <p>{member.message || t("member.testFailed.body")}</p>
            <p>{t("member.testFailed.bodyLine2")}</p>
          </div>
          <div className="mz-onboarding__actions">
            <Button onClick={member.retry} disabled={member.busy}>
              {t("member.testFailed.retry")}
            </Button>
            <Button variant="secondary" onClick={member.reopen} disabled={member.busy}>
              {t("member.waiting.reopenBrowser")}
            </Button>
          </div>
          {useByok}
        </>
      )}
    </section>
  );
}
