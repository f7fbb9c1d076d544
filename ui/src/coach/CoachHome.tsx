// The empty conversation: a greeting for the time of day above the composer, three requests to start
// from below it. The conversation draws the composer between the two, in the place it keeps when the
// first message moves the home away.
import { useT } from "../services/i18n";
import { KovaakInstallGuideCard, useKovaakInstallGuide } from "../kit/KovaakInstallGuide";
import { greetingKey, SUGGESTION_CHIPS } from "./home";

function InstallGuide() {
  return useKovaakInstallGuide() ? <KovaakInstallGuideCard /> : null;
}

export function CoachHome({ leaving = false }: { leaving?: boolean }) {
  const t = useT();
  return (
    <div className="task6-home" data-state={leaving ? "leaving" : undefined} aria-hidden={leaving ? true : undefined}>
      <div className="task6-home__mark" aria-hidden="true" />
      <h1 className="task6-home__greeting">{t(greetingKey(new Date()))}</h1>
    </div>
  );
}

export function HomeChips({ onChip, guide }: { onChip: (prompt: string) => void; guide: boolean }) {
  const t = useT();
  return (
    <>
      <ul className="task6-home__chips" aria-label={t("coach.home.chipsLabel")}>
        {SUGGESTION_CHIPS.map((chip) => (
          <li key={chip.id}>
            <button type="button" className="task6-home__chip" title={t("coach.home.chipTitle")} onClick={() => onChip(t(chip.prompt))}>
              {t(chip.label)}
            </button>
          </li>
        ))}
      </ul>
      {guide && <InstallGuide />}
    </>
  );
}
