// The frame's coach-session state: the list, the current session and the actions that change them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createCoachSession, deleteCoachSession, ensureIntroSession, listCoachSessions, updateCoachSession } from "../services/api";
import { readLastCoachSessionId, writeLastCoachSessionId } from "./storedValues";
import { DeletedItems, deleteTookEffect } from "../lib/deletedItems";
import { logFrontendError } from "../services/frontendLog";
import { NEW_SESSION_TITLE, urlSessionId, type CoachSessionRecord } from "./sessionList";
import { t } from "../services/i18n";
import { COACH_SESSION_UPDATED_EVENT } from "../platform/names";

const TITLE_REFRESH_MS = 5000;

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

interface Options {
  enabled: boolean;
  pathname: string;
  search: URLSearchParams;
  navigate: (to: string, o?: { replace?: boolean }) => void;
  showToast: (text: string) => void;
  onCurrentChange: () => void;
}

type Id = number | undefined;

export function useCoachSessions({ enabled, pathname, search, navigate, showToast, onCurrentChange }: Options) {
  const [sessions, setSessions] = useState<CoachSessionRecord[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [current, setCurrent] = useState<Id>(undefined);
  const [draft, setDraft] = useState(false);
  const [handover, setHandover] = useState<Id>(undefined);
  const pending = useRef<{ id: number; previousUrlId: Id } | null>(null);
  const lastRestored = useRef(false);
  const titleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const currentRef = useRef<Id>(undefined);
  currentRef.current = current;
  const urlId = urlSessionId(search);

  // Conversations being deleted, and deleted, from this page: a list read before the sidecar has
  // answered the delete may still hold them, and must not bring them back for a second delete.
  const deleting = useRef(new Set<number>());
  const deleted = useRef(new DeletedItems());

  const reload = useCallback(async (preferred?: Id): Promise<void> => {
    const read = deleted.current.startRead();
    const answer = await listCoachSessions();
    const list: CoachSessionRecord[] = deleted.current.without(answer.sessions, read).filter((s) => typeof s.id !== "number" || !deleting.current.has(s.id));
    setSessions(list);
    setLoaded(true);
    if (list.some((s) => s.title_pending === true) && titleTimer.current === null) {
      titleTimer.current = setTimeout(() => {
        titleTimer.current = null;
        reload().catch(() => {});
      }, TITLE_REFRESH_MS);
    }
    const has = (id: Id) => id !== undefined && list.some((s) => s.id === id);
    setCurrent((prev) => (has(preferred) ? preferred : has(prev) ? prev : undefined));
  }, []);

  useEffect(
    () => () => {
      if (titleTimer.current !== null) clearTimeout(titleTimer.current);
    },
    [],
  );

  useEffect(() => {
    if (!enabled) return;
    reload().catch(() => {});
    const onUpdated = () => {
      reload().catch(() => {});
    };
    window.addEventListener(COACH_SESSION_UPDATED_EVENT, onUpdated);
    return () => window.removeEventListener(COACH_SESSION_UPDATED_EVENT, onUpdated);
  }, [enabled, reload]);

  // Which session is current, from the draft flag, the handover, the URL and the list.
  useEffect(() => {
    const inList = (id: Id) => id !== undefined && sessions.some((s) => s.id === id);
    if (draft) {
      if (handover !== undefined) setHandover(undefined);
      if (current !== undefined) setCurrent(undefined);
      return;
    }
    if (handover !== undefined) {
      if (current === handover || (urlId !== undefined && urlId !== handover) || inList(handover)) setHandover(undefined);
      else return;
    }
    if (urlId !== undefined) {
      if (current === urlId) pending.current = null;
      else if (pending.current && pending.current.id === current && pending.current.previousUrlId === urlId) return;
      else pending.current = null;
      if (inList(urlId) || !loaded) {
        if (current !== urlId) setCurrent(urlId);
      } else if (current === urlId) setCurrent(undefined);
      return;
    }
    if (inList(current)) return;
    if (!lastRestored.current && sessions.length > 0) {
      lastRestored.current = true;
      const last = readLastCoachSessionId(localStore());
      if (inList(last)) {
        setCurrent(last);
        return;
      }
    }
    const primary = sessions.find((s) => s.kind === "primary") ?? sessions[0];
    const next = typeof primary?.id === "number" ? primary.id : undefined;
    if (next !== current) setCurrent(next);
  }, [sessions, loaded, draft, handover, urlId, current]);

  const onCurrentChangeRef = useRef(onCurrentChange);
  onCurrentChangeRef.current = onCurrentChange;
  useEffect(() => {
    if (current !== undefined) writeLastCoachSessionId(localStore(), current);
    onCurrentChangeRef.current();
  }, [current]);

  const newSession = useCallback(() => {
    setDraft(true);
    setCurrent(undefined);
    navigate("/");
  }, [navigate]);

  const selectSession = useCallback(
    (session: CoachSessionRecord) => {
      if (typeof session.id !== "number") return;
      setDraft(false);
      setCurrent(session.id);
      pending.current = { id: session.id, previousUrlId: urlId };
      navigate(`/s?sessionId=${session.id}`);
    },
    [navigate, urlId],
  );

  const reloadAfterChange = useCallback(
    (preferred: Id) => {
      reload(preferred).catch(() => showToast(t("appshell.toast.reloadFailed")));
    },
    [reload, showToast],
  );

  const archiveSession = useCallback(
    async (session: CoachSessionRecord) => {
      if (typeof session.id !== "number") return;
      const wasCurrent = currentRef.current === session.id;
      if (wasCurrent) setCurrent(undefined);
      try {
        await updateCoachSession(session.id, { status: "archived" });
      } catch {
        showToast(t("appshell.toast.archiveFailed"));
        return;
      }
      reloadAfterChange(wasCurrent ? undefined : currentRef.current);
    },
    [reloadAfterChange, showToast],
  );

  // One delete per conversation at a time; a delete answered with a failure that left the conversation
  // gone (an answer lost on the way) counts as done, not as failed.
  const deleteSession = useCallback(
    async (session: CoachSessionRecord) => {
      const id = session.id;
      if (typeof id !== "number" || deleting.current.has(id)) return;
      deleting.current.add(id);
      const wasCurrent = currentRef.current === id;
      setSessions((list) => list.filter((s) => s.id !== id));
      if (wasCurrent) setCurrent(undefined);
      const done = await deleteTookEffect(
        () => deleteCoachSession(id),
        async () => (await listCoachSessions()).sessions.some((s) => s.id === id),
      );
      deleting.current.delete(id);
      if (!done) {
        showToast(t("appshell.toast.deleteFailed"));
        reload().catch(() => {});
        return;
      }
      deleted.current.deleted(id);
      const params = new URLSearchParams(window.location.search);
      if (params.get("sessionId") === String(id)) {
        params.delete("sessionId");
        const query = params.toString();
        navigate(`${window.location.pathname}${query ? `?${query}` : ""}`, { replace: true });
      }
      showToast(t("appshell.toast.deleted"));
      reloadAfterChange(wasCurrent ? undefined : currentRef.current);
    },
    [navigate, reload, reloadAfterChange, showToast],
  );

  const adopt = useCallback(
    (id: number) => {
      setHandover(id);
      reload(id).catch(() => {});
      setDraft(false);
      navigate(`/s?sessionId=${id}`);
    },
    [navigate, reload],
  );

  const ensuring = useRef<Promise<number | undefined> | null>(null);
  const handoverRef = useRef<Id>(undefined);
  handoverRef.current = handover;
  const ensureSession = useCallback((): Promise<number | undefined> => {
    if (handoverRef.current !== undefined) return Promise.resolve(handoverRef.current);
    if (ensuring.current) return ensuring.current;
    const run = createCoachSession()
      .then((answer) => {
        adopt(answer.id);
        return answer.id;
      })
      .catch(() => undefined)
      .finally(() => {
        ensuring.current = null;
      });
    ensuring.current = run;
    return run;
  }, [adopt]);

  // "?intent=coach-analysis" opens a draft when nothing is current, then leaves the address.
  useEffect(() => {
    if (!enabled || search.get("intent") !== "coach-analysis") return;
    if (currentRef.current === undefined) setDraft(true);
    const params = new URLSearchParams(search);
    params.delete("intent");
    const query = params.toString();
    window.history.replaceState(window.history.state, "", `${pathname}${query ? `?${query}` : ""}`);
  }, [enabled, search, pathname]);

  const railSessions = useMemo<CoachSessionRecord[]>(() => {
    if (draft) return [{ id: "draft", title: NEW_SESSION_TITLE, kind: "conversation", placeholder: true }, ...sessions];
    if (handover !== undefined && !sessions.some((s) => s.id === handover)) {
      return [{ id: handover, title: NEW_SESSION_TITLE, kind: "conversation", placeholder: true }, ...sessions];
    }
    return sessions;
  }, [draft, handover, sessions]);

  return {
    sessions,
    loaded,
    current,
    draft,
    handover,
    railSessions,
    railCurrent: draft ? ("draft" as const) : current,
    newSession,
    selectSession,
    archiveSession,
    deleteSession,
    ensureSession,
    adopt,
    setCurrent,
    reload,
  };
}

let introOutcome: Promise<{ sessionId: number; created: boolean } | null> | null = null;

/** The introductory conversation, ensured once per page load; the kept outcome is reused. */
export function ensureIntroSessionOnce(): Promise<{ sessionId: number; created: boolean } | null> {
  if (!introOutcome) {
    introOutcome = ensureIntroSession().catch((error: unknown) => {
      if (!(error instanceof Error && error.name === "AbortError")) {
        logFrontendError("intro-session", error instanceof Error ? error.message : String(error));
      }
      return null;
    });
  }
  return introOutcome;
}
