// Sign-in links of the "mirelozandit:" scheme: parsing, the pending-link store and the frame's listener.
import { useEffect, useRef } from "react";
import { DEEP_LINK_EVENT, getCurrentDeepLinks, isDesktopRuntime, listenDesktop } from "../platform/bridge";
import { exchangeMemberTicket, fetchMemberStatus, pollMemberLogin } from "../services/api";
import { logFrontendError } from "../services/frontendLog";
import { readLocalJson, removeLocal, writeLocal } from "../platform/storage";
import { clearMemberLoginStarted, hasRecentMemberLogin } from "../services/memberLogin";
import { PENDING_DEEP_LINK_KEY, MEMBER_EXCHANGED_EVENT } from "../platform/names";

export interface MemberDeepLink {
  url: string;
  scene: "login" | "open";
  ticket: string | null;
  dc: string | null;
}

export const PENDING_FIRST_RETRY_DELAY_MS = 3000;
export const PENDING_RETRY_INTERVAL_MS = 5000;
export const PENDING_MAX_ATTEMPTS = 3;
export const PENDING_MAX_AGE_MS = 600000;
const LOGIN_POLL_INTERVAL_MS = 3000;

const TERMINAL_CODES = new Set([
  "no_ticket",
  "dc_mismatch",
  "already_consumed",
  "invalid_ticket",
  "ticket_expired",
  "device_code_invalid",
  "device_code_claimed",
  "device_code_expired",
]);

export function isTerminalExchangeCode(code: unknown): boolean {
  return typeof code === "string" && TERMINAL_CODES.has(code);
}

function trimmedOrNull(value: string | null): string | null {
  const v = value?.trim();
  return v ? v : null;
}

export function parseMemberDeepLink(text: unknown): MemberDeepLink | null {
  if (typeof text !== "string") return null;
  const trimmed = text.trim();
  if (!trimmed || trimmed.length > 2048) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== "mirelozandit:" || url.hostname.toLowerCase() !== "auth") return null;
  const ticket = trimmedOrNull(url.searchParams.get("ticket"));
  const dc = ticket ? trimmedOrNull(url.searchParams.get("dc")) : null;
  return { url: text, scene: url.searchParams.get("scene") === "login" ? "login" : "open", ticket, dc };
}

export function canExchange(link: MemberDeepLink): boolean {
  return !!link.ticket && !!link.dc;
}

export interface PendingDeepLink {
  url: string;
  stagedAt: number;
  attempts: number;
}

export function peekPendingDeepLink(now = Date.now()): PendingDeepLink | null {
  const raw = readLocalJson(PENDING_DEEP_LINK_KEY) as Record<string, unknown> | null;
  if (raw === null) return null;
  const url = raw && typeof raw === "object" && typeof raw.url === "string" ? raw.url : "";
  const stagedAt = typeof raw?.stagedAt === "number" && Number.isFinite(raw.stagedAt) ? raw.stagedAt : 0;
  const attempts = typeof raw?.attempts === "number" && Number.isFinite(raw.attempts) ? raw.attempts : 0;
  if (!url || stagedAt === 0 || now - stagedAt > PENDING_MAX_AGE_MS) {
    removeLocal(PENDING_DEEP_LINK_KEY);
    return null;
  }
  return { url, stagedAt, attempts };
}

export function stagePendingDeepLink(link: { url: string }, now = Date.now()): void {
  const held = peekPendingDeepLink(now);
  const record = held && held.url === link.url ? { ...held, attempts: held.attempts + 1 } : { url: link.url, stagedAt: now, attempts: 0 };
  writeLocal(PENDING_DEEP_LINK_KEY, JSON.stringify(record));
}

export function clearPendingDeepLink(link?: { url: string }): void {
  if (!link) {
    removeLocal(PENDING_DEEP_LINK_KEY);
    return;
  }
  if (peekPendingDeepLink()?.url === link.url) removeLocal(PENDING_DEEP_LINK_KEY);
}

export function describeMemberDeepLinkUrls(urls: readonly string[], source: string): string {
  const parts = urls.map((u) => {
    const link = parseMemberDeepLink(u);
    return link ? `scene=${link.scene} ticket=${link.ticket ? "yes" : "no"} dc=${link.dc ? "yes" : "no"}` : "unparsed";
  });
  return `deep-link received (${source}): ${urls.length} url(s) [${parts.join(", ")}]`;
}

export function noteMemberDeepLinkEvent(text: string): void {
  console.warn(`[member-deeplink] ${text}`);
  logFrontendError("member-deeplink", text);
}

export type SettleResult =
  | { kind: "refreshed" }
  | { kind: "exchanged"; member: unknown; email: unknown }
  | { kind: "ignored"; reason: string };

export interface DeepLinkCallbacks {
  onRefreshed: (result: SettleResult) => void;
  onConnectionFailed?: (message: string) => void;
}

function announceExchange(answer: Record<string, unknown>, callbacks: DeepLinkCallbacks): SettleResult {
  if (answer.connection_ok === false && callbacks.onConnectionFailed) {
    callbacks.onConnectionFailed(typeof answer.connection_message === "string" ? answer.connection_message : "连接测试未通过。");
  }
  window.dispatchEvent(new CustomEvent(MEMBER_EXCHANGED_EVENT, { detail: { member: answer.member } }));
  const user = answer.user as { email?: unknown } | undefined;
  return { kind: "exchanged", member: answer.member, email: user?.email };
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
      if (answer.ok !== true) {
        const code = String(answer.code ?? "");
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

    let unlisten: (() => void) | null = null;
    listenDesktop(DEEP_LINK_EVENT, (payload) => {
      const urls = Array.isArray(payload) ? payload.filter((x): x is string => typeof x === "string") : [];
      noteMemberDeepLinkEvent(describeMemberDeepLinkUrls(urls, "event"));
      void handle(urls);
    })
      .then((fn) => {
        if (active) unlisten = fn;
        else fn();
      })
      .catch(() => {});
    getCurrentDeepLinks()
      .then((urls) => {
        if (!active || urls.length === 0) return;
        noteMemberDeepLinkEvent(describeMemberDeepLinkUrls(urls, "cold-start"));
        void handle(urls);
      })
      .catch(() => {});

    const retryPending = () => {
      const pending = peekPendingDeepLink();
      if (pending && !handled.has(pending.url)) void handle([pending.url]);
    };
    let retryTimer: ReturnType<typeof setTimeout> | ReturnType<typeof setInterval> = setTimeout(() => {
      retryPending();
      retryTimer = setInterval(retryPending, PENDING_RETRY_INTERVAL_MS);
    }, PENDING_FIRST_RETRY_DELAY_MS);

    let polling = false;
    const pollTimer = setInterval(() => {
      if (polling) return;
      polling = true;
      pollMemberLogin()
        .then((answer) => {
          if (!active) return;
          const outcome = answer.outcome;
          if (outcome === "pending" || outcome === "error") return;
          if (outcome === "stopped") {
            if (answer.code !== "no_pending") noteMemberDeepLinkEvent(`login poll stopped: ${String(answer.code)}`);
            return;
          }
          noteMemberDeepLinkEvent(
            `login completed via poll fallback (member=${answer.member ? "yes" : "no"}, connection=${answer.connection_ok === false ? "failed" : "ok"})`,
          );
          clearPendingDeepLink();
          clearMemberLoginStarted();
          current.onRefreshed(announceExchange(answer, current));
        })
        .catch(() => {})
        .finally(() => {
          polling = false;
        });
    }, LOGIN_POLL_INTERVAL_MS);

    return () => {
      active = false;
      unlisten?.();
      clearTimeout(retryTimer as ReturnType<typeof setTimeout>);
      clearInterval(retryTimer as ReturnType<typeof setInterval>);
      clearInterval(pollTimer);
    };
  }, [enabled]);
}
