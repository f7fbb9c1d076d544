import { useCallback, useEffect, useState } from "react";
import { fetchMemberStatus } from "../services/api";
import { usePolling } from "../lib/polling";
import { readLocalJson, removeLocal, writeLocal } from "../platform/storage";
import { MEMBER_CACHE_KEY, MEMBER_STATE_CHANGED_EVENT } from "../platform/names";

const MEMBER_REFRESH_MS = 60000;

export interface MemberRecord {
  member: boolean;
  user: { email: string };
  pools: Record<string, unknown>;
  [key: string]: unknown;
}

export function isMemberRecord(value: unknown): value is MemberRecord {
  if (!value || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  const user = v.user as Record<string, unknown> | null;
  return typeof v.member === "boolean" && !!user && typeof user === "object" && typeof user.email === "string" && !!v.pools && typeof v.pools === "object";
}

function readCache(): MemberRecord | null {
  const value = readLocalJson(MEMBER_CACHE_KEY);
  return isMemberRecord(value) ? value : null;
}

// Read once when the scripts load; every refresh updates this copy and the storage.
let cached: MemberRecord | null = typeof window === "undefined" ? null : readCache();

export function notifyMemberStateChanged(): void {
  window.dispatchEvent(new Event(MEMBER_STATE_CHANGED_EVENT));
}

export function formatMemberDate(text: unknown): string {
  if (typeof text !== "string" || !text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "—";
  return `${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export interface MemberState {
  me: MemberRecord | null;
  resolved: boolean;
  unavailable: boolean;
  refresh: () => void;
}

export function useMemberState(enabled = true): MemberState {
  const [me, setMe] = useState<MemberRecord | null>(null);
  const [resolved, setResolved] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const [tick, setTick] = useState(0);
  const refresh = useCallback(() => setTick((n) => n + 1), []);

  // The cache is applied after mount so the pre-rendered markup and the first client render agree.
  useEffect(() => {
    setMe(cached);
  }, []);

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    fetchMemberStatus()
      .then((answer) => {
        if (!live) return;
        if (answer.ok && answer.logged_in && answer.me) {
          const record = answer.me as MemberRecord;
          cached = record;
          writeLocal(MEMBER_CACHE_KEY, JSON.stringify(record));
          setMe(record);
          setUnavailable(false);
        } else if (!answer.ok && answer.logged_in) {
          setMe(cached);
          setUnavailable(true);
        } else {
          cached = null;
          removeLocal(MEMBER_CACHE_KEY);
          setMe(null);
          setUnavailable(false);
        }
        setResolved(true);
      })
      .catch(() => {
        if (live) setUnavailable(true);
      });
    return () => {
      live = false;
    };
  }, [enabled, tick]);

  usePolling(refresh, MEMBER_REFRESH_MS, { enabled });
  useEffect(() => {
    if (!enabled) return;
    window.addEventListener("focus", refresh);
    window.addEventListener(MEMBER_STATE_CHANGED_EVENT, refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      window.removeEventListener(MEMBER_STATE_CHANGED_EVENT, refresh);
    };
  }, [enabled, refresh]);

  return { me, resolved, unavailable, refresh };
}
