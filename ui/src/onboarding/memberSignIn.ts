// The member path of onboarding: sign-in in the system browser, sign-in links, polls and the hosted
// service's connection test. Everything stops when the path is left; late answers change nothing.
import { useCallback, useEffect, useRef, useState } from "react";
import { exchangeMemberTicket, fetchMemberStatus, startMemberLogin, testMemberConnection } from "../services/api";
import { line, useT, wordLine, type Line } from "../services/i18n";
import {
  PENDING_MAX_ATTEMPTS,
  canExchange,
  clearPendingDeepLink,
  isTerminalExchangeCode,
  noteMemberDeepLinkEvent,
  parseMemberDeepLink,
  peekPendingDeepLink,
  pollSignInCompletion,
  stagePendingDeepLink,
  watchSignInLinks,
  type MemberDeepLink,
} from "../services/signInLinks";
import { startPolling } from "../lib/polling";
import { clearMemberLoginStarted, hasRecentMemberLogin } from "../services/memberLogin";
import { notifyMemberStateChanged } from "../services/memberState";
import type { MemberMe } from "../services/responses";
import { openProviderUrl } from "./links";

export type MemberStage = "waiting" | "member" | "test_failed";

export const MEMBER_STATUS_POLL_MS = 5000;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** A service's own sentence, kept as it came; none when it sent nothing. */
function said(text: string | null | undefined): Line | null {
  return text ? { text } : null;
}

export interface MemberSignIn {
  stage: MemberStage;
  me: MemberMe | null;
  message: string;
  busy: boolean;
  reopen: () => void;
  retry: () => void;
}

/** Runs while `active` (the member path is shown); `desktop` is false in the browser preview. */
export function useMemberSignIn(active: boolean, desktop: boolean): MemberSignIn {
  const [stage, setStage] = useState<MemberStage>("waiting");
  const [me, setMe] = useState<MemberMe | null>(null);
  const t = useT();
  // Kept as what it says, not as text: the message is worded when drawn, in the language shown then.
  const [message, setMessage] = useState<Line | null>(null);
  const [busy, setBusy] = useState(false);
  const loginUrl = useRef("");
  // Bumped whenever the path is entered or left: work of an older generation is ignored.
  const generation = useRef(0);
  const [restart, setRestart] = useState(0);

  const guard = useCallback(() => {
    const mine = generation.current;
    return () => mine === generation.current;
  }, []);

  /** Reads the member status; true when the user is signed in. */
  const refreshStatus = useCallback(async (current: () => boolean): Promise<boolean> => {
    try {
      const answer = await fetchMemberStatus();
      if (!current()) return false;
      if (answer.ok && answer.logged_in && answer.me) {
        setMe(answer.me);
        setStage("member");
        notifyMemberStateChanged();
        return true;
      }
      setMe(null);
    } catch {
      if (current()) setMe(null);
    }
    return false;
  }, []);

  const testConnection = useCallback(async (current: () => boolean) => {
    try {
      const answer = await testMemberConnection();
      if (!current()) return;
      if (answer.ok) {
        setStage("member");
        setMessage(null);
      } else {
        setStage("test_failed");
        setMessage(said(answer.message));
      }
    } catch {
      if (!current()) return;
      setStage("test_failed");
      setMessage(line("onboarding.member.testFailedToStart"));
    }
  }, []);

  const connectionFailed = useCallback((answer: { connection_message?: string | null }) => {
    setStage("test_failed");
    setMessage(answer.connection_message ? { text: answer.connection_message } : line("onboarding.member.testFailedFallback"));
  }, []);

  const startBrowserSignIn = useCallback(async (current: () => boolean) => {
    try {
      const answer = await startMemberLogin();
      if (!current()) return;
      if (!answer.ok) {
        setMessage(said(answer.message));
        return;
      }
      loginUrl.current = answer.login_url ?? "";
      if (!(await openProviderUrl(loginUrl.current)) && current()) setMessage(line("onboarding.member.browserFailed"));
    } catch (error) {
      if (current()) setMessage({ text: errorText(error) });
    }
  }, []);

  /** Step 1 of the sign-in: a staged sign-in link first, else a new sign-in in the browser. */
  const beginSignIn = useCallback(
    async (current: () => boolean) => {
      setStage("waiting");
      setMessage(null);
      if (!desktop) {
        setMessage(line("onboarding.member.browserPreviewBlocked"));
        return;
      }
      const pending = peekPendingDeepLink();
      const link = pending ? parseMemberDeepLink(pending.url) : null;
      if (pending && (!link || !canExchange(link))) {
        clearPendingDeepLink();
      } else if (pending && pending.attempts >= PENDING_MAX_ATTEMPTS) {
        noteMemberDeepLinkEvent("pending deep-link retries exhausted; starting a new flow");
        clearPendingDeepLink();
      } else if (pending && link) {
        setBusy(true);
        try {
          const answer = await exchangeMemberTicket(link.ticket, link.dc);
          if (!current()) return;
          if (answer.ok) {
            clearPendingDeepLink();
            clearMemberLoginStarted();
            await refreshStatus(current);
            return;
          }
          const code = answer.code ?? "";
          if (isTerminalExchangeCode(code)) {
            noteMemberDeepLinkEvent(`pending deep-link terminally rejected: ${code}`);
            clearPendingDeepLink();
          } else {
            stagePendingDeepLink(link);
            noteMemberDeepLinkEvent(`pending deep-link exchange failed transiently: ${code}`);
            return;
          }
        } catch (error) {
          stagePendingDeepLink(link);
          noteMemberDeepLinkEvent(`pending deep-link deferred (runtime unavailable): ${errorText(error)}`);
          return;
        } finally {
          if (current()) setBusy(false);
        }
      }
      await startBrowserSignIn(current);
    },
    [desktop, refreshStatus, startBrowserSignIn],
  );

  // Entering the path: sign in, check the member status once and test the hosted service.
  useEffect(() => {
    generation.current += 1;
    if (!active) return;
    const current = guard();
    setStage("waiting");
    setMe(null);
    setMessage(null);
    void beginSignIn(current);
    if (desktop) {
      void (async () => {
        if (await refreshStatus(current)) await testConnection(current);
      })();
    }
    return () => {
      generation.current += 1;
    };
  }, [active, desktop, restart, guard, beginSignIn, refreshStatus, testConnection]);

  // Sign-in links: cold start, later links, and the staged link's retries.
  useEffect(() => {
    if (!active || !desktop) return;
    const current = guard();
    const seen = new Set<string>();
    const handle = async (urls: string[]) => {
      const fresh = urls.filter((u) => !seen.has(u));
      if (fresh.length === 0) return;
      const link = fresh.map(parseMemberDeepLink).find((l): l is MemberDeepLink => l !== null);
      const markSeen = () => fresh.forEach((u) => seen.add(u));
      if (!link) {
        markSeen();
        return;
      }
      // A link may only finish a sign-in this device started; anything else only refreshes.
      if (link.scene === "open" || !canExchange(link) || !hasRecentMemberLogin()) {
        markSeen();
        await refreshStatus(current);
        return;
      }
      setBusy(true);
      try {
        const answer = await exchangeMemberTicket(link.ticket, link.dc);
        if (!current()) return;
        if (!answer.ok) {
          const code = answer.code ?? "";
          if (isTerminalExchangeCode(code)) markSeen();
          else {
            stagePendingDeepLink(link);
            noteMemberDeepLinkEvent(`onboarding exchange failed transiently: ${code}`);
          }
          await refreshStatus(current);
          return;
        }
        markSeen();
        clearPendingDeepLink();
        clearMemberLoginStarted();
        const signedIn = await refreshStatus(current);
        if (signedIn && answer.connection_ok === false) connectionFailed(answer);
      } catch (error) {
        stagePendingDeepLink(link);
        noteMemberDeepLinkEvent(`onboarding exchange deferred: ${errorText(error)}`);
      } finally {
        if (current()) setBusy(false);
      }
    };

    return watchSignInLinks(
      (urls) => (current() ? handle(urls) : undefined),
      (url) => seen.has(url),
    );
  }, [active, desktop, restart, guard, refreshStatus, connectionFailed]);

  // While waiting: the member status every 5 s, the sign-in poll every 3 s (never two at once).
  useEffect(() => {
    if (!active || !desktop || stage !== "waiting") return;
    const current = guard();
    const stopStatus = startPolling(() => refreshStatus(current), MEMBER_STATUS_POLL_MS);
    const stopPoll = pollSignInCompletion({
      onStopped: (answer) => {
        if (current() && answer.code !== "no_pending") setMessage(said(answer.message));
      },
      onFinished: async (answer) => {
        if (!current()) return;
        const signedIn = await refreshStatus(current);
        if (signedIn && answer.connection_ok === false) connectionFailed(answer);
      },
    });
    return () => {
      stopStatus();
      stopPoll();
    };
  }, [active, desktop, stage, guard, refreshStatus, connectionFailed]);

  const reopen = useCallback(() => {
    const current = guard();
    void (async () => {
      if (loginUrl.current && (await openProviderUrl(loginUrl.current))) return;
      if (current()) setRestart((n) => n + 1);
    })();
  }, [guard]);

  const retry = useCallback(() => {
    const current = guard();
    setBusy(true);
    void (async () => {
      try {
        if (await refreshStatus(current)) await testConnection(current);
      } finally {
        if (current()) setBusy(false);
      }
    })();
  }, [guard, refreshStatus, testConnection]);

  return { stage, me, message: message ? wordLine(t, message) : "", busy, reopen, retry };
}
