// The account behind the hosted relay: read when the relay is shown and whenever the member state
// changes; signing in opens the browser, signing out refreshes the section.
import { useCallback, useEffect, useState } from "react";
import { fetchMemberStatus, logoutMemberAccount, startMemberLogin } from "../services/api";
import { useT } from "../services/i18n";
import { MEMBER_STATE_CHANGED_EVENT } from "../platform/names";
import { notifyMemberStateChanged } from "../services/memberState";
import { openLink } from "./AuthPanel";
import type { SettingsFrame } from "./frame";
import type { MemberMe } from "../services/responses";

// The account as last read; the next visit starts from it.
let lastAccount: MemberMe | null = null;

export function useRelayAccount(relaySelected: boolean, { notify, refresh }: Pick<SettingsFrame, "notify" | "refresh">) {
  const t = useT();
  const [account, setAccount] = useState<MemberMe | null>(lastAccount);
  const [accountBusy, setAccountBusy] = useState(false);

  const readAccount = useCallback(() => {
    fetchMemberStatus()
      .then((answer) => {
        const me = answer.ok && answer.logged_in ? answer.me : null;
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
      if (answer.ok && answer.login_url !== undefined) {
        openLink(answer.login_url);
        notify(t("settings.provider.browserOpened"));
      } else {
        notify(answer.message || t("settings.provider.loginFailed"));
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
