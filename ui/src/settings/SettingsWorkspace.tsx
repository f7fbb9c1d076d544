// The settings workspace.
import { useLocale, useT, type Locale } from "../services/i18n";
import { useTheme } from "../shell/theme";
import { Panel } from "../shell/kit";
import type { ThemePreference } from "../shell/tokens";

const THEMES: ThemePreference[] = ["light", "dark", "system"];
const LANGUAGES: { value: Locale; key: string }[] = [
  { value: "zh-CN", key: "settings.language.zh" },
  { value: "en-US", key: "settings.language.en" },
];

export function SettingsWorkspace() {
  const t = useT();
  const { preference, setPreference } = useTheme();
  const { locale, setLocale } = useLocale();
  return (
    <div className="mz-page-shell" data-page="settings">
      <Panel title={t("settings.theme.title")}>
        <p>{t("settings.theme.desc")}</p>
        <div role="radiogroup" aria-label={t("settings.theme.modeAria")} className="mz-choice-group">
          {THEMES.map((value) => (
            <label key={value} className="mz-choice">
              <input type="radio" name="theme" value={value} checked={preference === value} onChange={() => setPreference(value)} />
              {t(`settings.theme.${value}`)}
            </label>
          ))}
        </div>
      </Panel>
      <Panel title={t("settings.language.title")}>
        <p>{t("settings.language.desc")}</p>
        <div role="radiogroup" aria-label={t("settings.language.choiceAria")} className="mz-choice-group">
          {LANGUAGES.map(({ value, key }) => (
            <label key={value} className="mz-choice">
              <input type="radio" name="locale" value={value} checked={locale === value} onChange={() => setLocale(value)} />
              {t(key)}
            </label>
          ))}
        </div>
      </Panel>
    </div>
  );
}
