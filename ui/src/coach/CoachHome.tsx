// The empty conversation: a greeting for the time of day, the composer in the middle and three requests
// to start from.
import type { ReactNode } from "react";
import { useT } from "../services/i18n";
import { KovaakInstallGuideCard, useKovaakInstallGuide } from "../kit/KovaakInstallGuide";
import { greetingKey, SUGGESTION_CHIPS } from "./home";

function InstallGuide() {
  return useKovaakInstallGuide() ? <KovaakInstallGuideCard /> : null;
}

export function CoachHome({
  composer,
  onChip,
  leaving = false,
  guide,
}: {
  composer?: ReactNode;
  onChip?: (prompt: string) => void;
  leaving?: boolean;
  guide: boolean;
}) {
  const t = useT();
  return (
    <div className="task6-home" data-state={leaving ? "leaving" : undefined} aria-hidden={leaving ? true : undefined}>
      <div className="task6-home__mark" aria-hidden="true" />
      <h1 className="task6-home__greeting">{t(greetingKey(new Date()))}</h1>
      {composer}
      <ul className="task6-home__chips" aria-label={t("coach.home.chipsLabel")}>
        {SUGGESTION_CHIPS.map((chip) => (
          <li key={chip.id}>
            <button
              type="button"
              className="task6-home__chip"
              title={t("coach.home.chipTitle")}
              tabIndex={leaving ? -1 : undefined}
              onClick={() => onChip?.(t(chip.prompt))}
            >
              {t(chip.label)}
            </button>
          </li>
        ))}
      </ul>
      {guide && !leaving && <InstallGuide />}
    </div>
  );
}
