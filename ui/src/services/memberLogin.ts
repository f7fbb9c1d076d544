import { readLocal, removeLocal, writeLocal } from "../platform/storage";
import { MEMBER_LOGIN_STARTED_KEY } from "../platform/names";

// A sign-in link may only finish a sign-in that this device started recently; a link arriving without
// one (for instance sent by someone else) is not exchanged.
export const MEMBER_LOGIN_WINDOW_MS = 600000;

export function noteMemberLoginStarted(now = Date.now()): void {
  writeLocal(MEMBER_LOGIN_STARTED_KEY, String(now));
}

export function hasRecentMemberLogin(now = Date.now()): boolean {
  const started = Number(readLocal(MEMBER_LOGIN_STARTED_KEY));
  if (!Number.isFinite(started) || started <= 0) return false;
  return now - started >= 0 && now - started <= MEMBER_LOGIN_WINDOW_MS;
}

export function clearMemberLoginStarted(): void {
  removeLocal(MEMBER_LOGIN_STARTED_KEY);
}
