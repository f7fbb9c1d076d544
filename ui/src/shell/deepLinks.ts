// The frame's sign-in link listener: settling a link, the pending link's retries and the poll fallback.
import { useEffect, useRef } from "react";
import { isDesktopRuntime } from "../platform/bridge";
import { exchangeMemberTicket, fetchMemberStatus } from "../services/api";
import {
  canExchange,
  clearPendingDeepLink,
  noteMemberDeepLinkEvent,
  parseMemberDeepLink,
  pollSignInCompletion,
  stagePendingDeepLink,
  watchSignInLinks,
  type MemberDeepLink,
} from "../services/signInLinks";
import { clearMemberLoginStarted, hasRecentMemberLogin } from "../services/memberLogin";
import { MEMBER_EXCHANGED_EVENT } from "../platform/names";
import type { MemberOutcome } from "../services/responses";

export type SettleResult = { kind: "refreshed" } | { kind: "exchanged"; member: unknown; email: unknown } | { kind: "ignored"; reason: string };

export interface DeepLinkCallbacks {
  onRefreshed: (result: SettleResult) => void;
  onConnectionFailed?: (message: string) => void;
}

function announceExchange(answer: MemberOutcome, callbacks: DeepLinkCallbacks): SettleResult {
  if (answer.connection_ok === false && callbacks.onConnectionFailed) {
    callbacks.onConnectionFailed(answer.connection_message ?? "连接测试未通过。");
  }
  window.dispatchEvent(new CustomEvent(MEMBER_EXCHANGED_EVENT, { detail: { member: answer.member } }));
  return { kind: "exchanged", member: answer.member, email: answer.user?.email };
}

export async function settleMemberDeepLink(link: MemberDeepLink, callbacks: DeepLinkCallbacks): Promise<SettleResult> {
  let result: SettleResult;
  if (link.scene === "open" || !canExchange(link)) {
    await fetchMemberStatus().catch(() => undefined);
    result = { kind: "refreshed" };
  } else if (!hasRecentMemberLogin()) {
    noteMemberDeepLinkEvent("exchange skipped: no sign-in started on this device in the last 10 minutes; refresh only");
    await fetchMemberStatus().catch(() => undefined);
    result = { kind: "refreshed" };
  } else {
    try {
      const answer = await exchangeMemberTicket(link.ticket, link.dc);
      if (!answer.ok) {
        const code = answer.code ?? "";
        noteMemberDeepLinkEvent(`exchange rejected: ${code}; downgrade to refresh`);
        await fetchMemberStatus().catch(() => undefined);
        result = { kind: "ignored", reason: code };
      } else {
        clearMemberLoginStarted();
        result = announceExchange(answer, callbacks);
      }
    } catch (error) {
      noteMemberDeepLinkEvent(`exchange deferred (runtime unavailable): ${error instanceof Error ? error.message : String(error)}`);
      result = { kind: "ignored", reason: "runtime_unavailable" };
    }
  }
  callbacks.onRefreshed(result);
  return result;
}

/** The frame's sign-in link listener: launch links, forwarded links, pending retries and the poll fallback. */
export function useMemberDeepLinks(callbacks: DeepLinkCallbacks, enabled = true): void {
  const callbacksRef = useRef(callbacks);
  callbacksRef.current = callbacks;

  useEffect(() => {
    if (!enabled || !isDesktopRuntime()) return;
    let active = true;
    const handled = new Set<string>();
    const current: DeepLinkCallbacks = {
      onRefreshed: (r) => active && callbacksRef.current.onRefreshed(r),
      onConnectionFailed: (m) => active && callbacksRef.current.onConnectionFailed?.(m),
    };

    const handle = async (urls: string[]) => {
      const fresh = urls.filter((u) => !handled.has(u));
      if (fresh.length === 0) return;
      const link = fresh.map(parseMemberDeepLink).find((l): l is MemberDeepLink => l !== null);
      if (!link) {
        fresh.forEach((u) => handled.add(u));
        return;
      }
      const result = await settleMemberDeepLink(link, current);
      if (result.kind === "ignored" && (result.reason === "runtime_unavailable" || result.reason === "network_error")) {
        stagePendingDeepLink(link);
        return;
      }
      fresh.forEach((u) => handled.add(u));
      clearPendingDeepLink(link);
    };

    const stopLinks = watchSignInLinks(handle, (url) => handled.has(url));
    const stopPoll = pollSignInCompletion({
      onStopped: (answer) => {
        if (answer.code !== "no_pending") noteMemberDeepLinkEvent(`login poll stopped: ${String(answer.code)}`);
      },
      onFinished: (answer) => {
        noteMemberDeepLinkEvent(
          `login completed via poll fallback (member=${answer.member ? "yes" : "no"}, connection=${answer.connection_ok === false ? "failed" : "ok"})`,
        );
        clearPendingDeepLink();
        clearMemberLoginStarted();
        current.onRefreshed(announceExchange(answer, current));
      },
    });

    return () => {
      active = false;
      stopLinks();
      stopPoll();
    };
  }, [enabled]);
}
