// The history screen.
import { useT } from "../services/i18n";
import { Panel } from "../shell/kit";

export function HistoryClient() {
  const t = useT();
  return (
    <div className="mz-page-shell" data-page="history">
      <Panel title={t("coach.rail.history")} />
    </div>
  );
}
