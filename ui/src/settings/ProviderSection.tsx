// Model services section.
import { useT } from "../services/i18n";
import type { SettingsFrame } from "./frame";

export function ProviderSection({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  if (frame.loading) return <p className="settings-muted" role="status">{t("settings.provider.loadingSettings")}</p>;
  return null;
}
