// The account behind the hosted relay: read when the relay is shown and whenever the member state
// changes; signing in opens the browser, signing out refreshes the section.
import { useCallback, useEffect, useState } from "react";
import { fetchMemberStatus, logoutMemberAccount, startMemberLogin } from "../services/api";
import { useT } from "../services/i18n";
import { MEMBER_STATE_CHANGED_EVENT } from "../platform/names";
import { notifyMemberStateChanged } from "../services/memberState";
import { openLink } from "./AuthPanel";
import type { Json, SettingsFrame } from "./frame";

// The account as last read; the next visit starts from it.
let lastAccount: Json | null = null;

export function useRelayAccount(relaySelected: boolean, { notify, refresh }: Pick<SettingsFrame, "notify" | "refresh">) {
  const t = useT();
  const [account, setAccount] = useState<Json | null>(lastAccount);
  const [accountBusy, setAccountBusy] = useState(false);

  const readAccount = useCallback(() => {
    fetchMemberStatus()
      .then((answer) => {
        const me = answer.ok === true && answer.logged_in === true && answer.me && typeof answer.me === "object" ? (answer.me as Json) : null;
        lastAccount = me;
        setAccount(me);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    if (relaySelected) readAccount();
  }, [relaySelected, readAccount]);
  useEffect(() => {
    window.addEventListener(MEMBER_STATE_CHANGED_EVENT, readAccount);
    return () => window.removeEventListener(MEMBER_STATE_CHANGED_EVENT, readAccount);
  }, [readAccount]);

  const signIn = async () => {
    if (accountBusy) return;
    setAccountBusy(true);
    try {
      const answer = await startMemberLogin();
      if (answer.ok === true && typeof answer.login_url === "string") {
        openLink(answer.login_url);
        notify(t("settings.provider.browserOpened"));
      } else {
        notify(typeof answer.message === "string" && answer.message ? answer.message : t("settings.provider.loginFailed"));
      }
    } catch {
      notify(t("settings.provider.loginFailed"));
    } finally {
      setAccountBusy(false);
    }
  };

  const signOut = async () => {
    if (accountBusy) return;
    setAccountBusy(true);
    try {
      await logoutMemberAccount();
      notify(t("settings.provider.loggedOut"));
      await refresh(true);
      readAccount();
      notifyMemberStateChanged();
    } catch {
      notify(t("settings.provider.logoutFailed"));
    } finally {
      setAccountBusy(false);
    }
  };

  return { account, accountBusy, signIn, signOut };
}
