// What the user reads under a service address before a key is sent there: why an address is refused,
// or the warning (and the explicit agreement) for plain http to another machine.
import { useT } from "../services/i18n";
import { Notice } from "../kit/index";
import { BASE_URL_REFUSAL_KEYS, baseUrlRefused, checkBaseUrl } from "./formRules";

export function BaseUrlAdvice({ baseUrl, accepted, onAccept }: { baseUrl: string; accepted: boolean; onAccept: (accepted: boolean) => void }) {
  const t = useT();
  if (baseUrl.trim() === "") return null;
  const check = checkBaseUrl(baseUrl);
  if (baseUrlRefused(check)) {
    return (
      <p className="mz-base-url__error" role="alert">
        {t(BASE_URL_REFUSAL_KEYS[check])}
      </p>
    );
  }
  if (check !== "plainHttp") return null;
  return (
    <Notice tone="warning" title={t("settings.provider.baseUrlPlainHttpTitle")}>
      <p>{t("settings.provider.baseUrlPlainHttpBody")}</p>
      <label className="mz-base-url__accept">
        <input type="checkbox" checked={accepted} onChange={(e) => onAccept(e.target.checked)} />
        <span>{t("settings.provider.baseUrlPlainHttpAccept")}</span>
      </label>
    </Notice>
  );
}
