// Sign-in links of the "mirelozandit:" scheme and the sign-in poll, shared by the app frame and the
// member path of onboarding: parsing, the pending-link store, where links arrive and the poll fallback.
import { pollMemberLogin } from "./api";
import { DEEP_LINK_EVENT, getCurrentDeepLinks, listenDesktop } from "../platform/bridge";
import { logFrontendError } from "./frontendLog";
import { readLocalJson, removeLocal, writeLocal } from "../platform/storage";
import { startPolling } from "../lib/polling";
import { PENDING_DEEP_LINK_KEY } from "../platform/names";
import type { MemberLoginPoll } from "./responses";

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
export const LOGIN_POLL_INTERVAL_MS = 3000;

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

/**
 * Delivers sign-in links to `handle`: links forwarded while the program runs, the links it was launched
 * with, and the staged link again (first after 3 s, then every 5 s) while `seen` does not hold it. A
 * retry waits for the previous one to finish. Returns the function that stops all three.
 */
export function watchSignInLinks(handle: (urls: string[]) => Promise<void> | void, seen: (url: string) => boolean): () => void {
  let active = true;
  let unlisten: (() => void) | null = null;
  listenDesktop(DEEP_LINK_EVENT, (payload) => {
    const urls = Array.isArray(payload) ? payload.filter((x): x is string => typeof x === "string") : [];
    noteMemberDeepLinkEvent(describeMemberDeepLinkUrls(urls, "event"));
    if (active) void handle(urls);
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
  const stopRetries = startPolling(
    () => {
      const pending = peekPendingDeepLink();
      if (pending && !seen(pending.url)) return handle([pending.url]);
    },
    PENDING_RETRY_INTERVAL_MS,
    { firstDelayMs: PENDING_FIRST_RETRY_DELAY_MS },
  );
  return () => {
    active = false;
    unlisten?.();
    stopRetries();
  };
}

export interface SignInPollHandlers {
  /** The sign-in finished in the browser; the next ask waits until this settles. */
  onFinished: (answer: MemberLoginPoll) => Promise<unknown> | void;
  /** The runtime stopped waiting (`code` says why; "no_pending" when no sign-in was started). */
  onStopped: (answer: MemberLoginPoll) => void;
}

/**
 * Asks every 3 s whether a sign-in started in the browser has finished, never two asks at once; pending
 * and error answers and failed asks wait for the next. Returns the function that stops it.
 */
export function pollSignInCompletion(handlers: SignInPollHandlers): () => void {
  return startPolling(async (signal) => {
    const answer = await pollMemberLogin().catch(() => null);
    if (!answer || signal.aborted) return;
    const outcome = answer.outcome;
    if (outcome === "pending" || outcome === "error") return;
    if (outcome === "stopped") handlers.onStopped(answer);
    else await handlers.onFinished(answer);
  }, LOGIN_POLL_INTERVAL_MS);
}
