// The account page: sign-in state, this month's model usage with the latest records, and sign-out.
import { useEffect, useState } from "react";
import { getCoachUsageRecords, logoutMemberAccount } from "../services/api";
import type { UsageRecords } from "../services/responses";
import { getLocale, useT } from "../services/i18n";
import { startWindowDraggingOnBackground } from "../platform/bridge";
import { Button, IconButton, IconChevronDown, IconChevronLeft, Notice, Panel } from "../kit/index";
import { notifyMemberStateChanged, useMemberState } from "../services/memberState";
import { useNavigate } from "../services/router";
import { cacheHitRate, formatTokens, monthOfKey, usageTimeLabel } from "./usage";
import "./account.css";

const ROWS_COLLAPSED = 5;

function UsageCard() {
  const t = useT();
  const [answer, setAnswer] = useState<UsageRecords | null>(null);
  const [expanded, setExpanded] = useState(false);

  useEffect(() => {
    const controller = new AbortController();
    getCoachUsageRecords(50, { signal: controller.signal })
      .then(setAnswer)
      .catch(() => {});
    return () => controller.abort();
  }, []);

  if (!answer) return null;
  const { month, records } = answer;
  const shown = expanded ? records : records.slice(0, ROWS_COLLAPSED);
  const now = new Date();
  const locale = getLocale();
  return (
    <Panel className="account-usage" data-role="usage-card">
      <header className="account-card__head">
        <h2 className="account-card__title">{t("member.center.usage.title")}</h2>
        <span className="account-muted">{t("member.center.usage.monthCount", { count: month.count, month: monthOfKey(month.key) })}</span>
      </header>
      <div className="account-chips">
        <span className="account-chip">{t("member.center.usage.statInput", { tokens: formatTokens(month.input_tokens) })}</span>
        <span className="account-chip">{t("member.center.usage.statOutput", { tokens: formatTokens(month.output_tokens) })}</span>
        <span className="account-chip" data-role="cache-hit">
          {t("member.center.usage.statCacheHit", { rate: cacheHitRate(month.input_tokens, month.cache_read_tokens) })}
        </span>
      </div>
      {records.length === 0 ? (
        <p className="account-muted">{t("member.center.usage.empty")}</p>
      ) : (
        <ul className="account-records">
          {shown.map((r, i) => (
            <li key={i} className="account-record">
              <span className="account-record__time">{usageTimeLabel(r.timestamp, now, locale)}</span>
              <span className="account-record__title">{r.session_title || t("member.center.usage.untitled")}</span>
              <span className="account-record__model">{r.model || "—"}</span>
              <span className="account-record__tokens">
                {t("member.center.usage.rowTokens", {
                  input: formatTokens(r.usage?.input),
                  output: formatTokens(r.usage?.output),
                  cache: formatTokens(r.usage?.cache_read),
                })}
              </span>
            </li>
          ))}
        </ul>
      )}
      {records.length > ROWS_COLLAPSED && (
        <button type="button" className="account-toggle" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
          {t(expanded ? "member.center.usage.less" : "member.center.usage.more")}
          <IconChevronDown className="account-toggle__chevron" data-expanded={expanded ? "true" : undefined} />
        </button>
      )}
    </Panel>
  );
}

export function MemberCenterPage() {
  const t = useT();
  const navigate = useNavigate();
  const { me, resolved } = useMemberState();
  const [busy, setBusy] = useState(false);
  // Kept as a flag, not as text: the warning is worded when drawn.
  const [signOutFailed, setSignOutFailed] = useState(false);

  const signOut = async () => {
    setBusy(true);
    setSignOutFailed(false);
    try {
      await logoutMemberAccount();
      notifyMemberStateChanged();
      navigate("/");
    } catch {
      setSignOutFailed(true);
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (me) {
    body = (
      <>
        <UsageCard />
        <Panel className="account-card" data-role="account-card">
          <h2 className="account-card__title">{t("member.center.accountCard")}</h2>
          <div className="account-row">
            <span className="account-muted">{t("member.center.accountEmail")}</span>
            <span data-role="account-email">{me.user?.email}</span>
          </div>
          <div>
            <Button variant="secondary" disabled={busy} onClick={() => void signOut()}>
              {t("member.logout.button")}
            </Button>
          </div>
          <p className="account-muted account-note">{t("member.logout.note")}</p>
        </Panel>
      </>
    );
  } else if (resolved) {
    body = (
      <Panel className="account-card">
        <p>{t("member.center.emptyBody")}</p>
        <div>
          <Button variant="secondary" onClick={() => navigate("/settings")}>
            {t("member.center.openSettings")}
          </Button>
        </div>
      </Panel>
    );
  } else {
    body = (
      <p className="account-muted" role="status">
        {t("member.center.loading")}
      </p>
    );
  }

  return (
    <div className="account-page" data-page="account">
      <header className="account-header" onMouseDown={startWindowDraggingOnBackground}>
        <IconButton label={t("member.center.backToChat")} title={t("member.center.backToChat")} onClick={() => navigate("/")}>
          <IconChevronLeft />
        </IconButton>
        <h1 className="account-title">{t("member.center.title")}</h1>
      </header>
      <div className="account-body">
        {body}
        {signOutFailed && <Notice tone="warning">{t("member.center.logoutFailed")}</Notice>}
      </div>
    </div>
  );
}
