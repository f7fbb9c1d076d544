import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useT, type TextKey } from "../services/i18n";
import { IconArchive, IconCheck, IconClose, IconHistory, IconPlus, IconSearch, IconSettings, IconTrash, firstPressOnly } from "../kit/index";
import { startWindowDraggingOnBackground } from "../platform/bridge";
import {
  GROUP_PREVIEW_COUNT,
  filterSessions,
  formatRailDate,
  groupSessions,
  sessionSummaryLine,
  sessionTimeText,
  shownSessionTitle,
  type CoachSessionRecord,
  type DayGroup,
} from "./sessionList";

export interface RailAccount {
  kind: "member" | "guest";
  email?: string;
  engine?: string;
  status: string;
  tone?: string;
}

export interface SessionRailProps {
  sessions: CoachSessionRecord[];
  currentSessionId: number | "draft" | undefined;
  onNewSession: () => void;
  onSelectSession: (session: CoachSessionRecord) => void;
  onHistory: () => void;
  onSettings: () => void;
  onArchiveSession: (session: CoachSessionRecord) => void;
  onSoftDeleteSession: (session: CoachSessionRecord) => void;
  account: RailAccount;
  onAccountClick: () => void;
  accountSelected?: boolean;
  className?: string;
  onSearchChange?: (text: string) => void;
  historyCount?: number;
  /** False until the list has been read once: an unread list says nothing rather than "no sessions". */
  listLoaded?: boolean;
}

const GROUP_KEYS: Record<DayGroup, TextKey> = {
  today: "coach.rail.group.today",
  yesterday: "coach.rail.group.yesterday",
  week: "coach.rail.group.week",
  older: "coach.rail.group.older",
};

/**
 * Before a deleted conversation leaves the list: the focus on it, or fallen to the page, goes to the next
 * conversation's trash, else the previous one's, else the list itself (a key held on the confirm goes on
 * repeating there: it must find nothing to press).
 */
function focusPastItem(list: HTMLElement | null, id: number) {
  const item = list?.querySelector<HTMLElement>(`.task7-session-rail__item[data-session-id="${id}"]`);
  const active = document.activeElement;
  if (!list || !item || (active && active !== document.body && !item.contains(active))) return;
  const items = Array.from(list.querySelectorAll<HTMLElement>(".task7-session-rail__item"));
  const at = items.indexOf(item);
  for (const other of [...items.slice(at + 1), ...items.slice(0, at).reverse()]) {
    const trash = other.querySelector<HTMLElement>("[data-trash]");
    if (trash) {
      trash.focus();
      return;
    }
  }
  list.focus();
}

export function SessionRail(props: SessionRailProps) {
  const t = useT();
  const [search, setSearch] = useState("");
  const [armed, setArmed] = useState<number | null>(null);
  const [expanded, setExpanded] = useState<Partial<Record<DayGroup, boolean>>>({});
  const [fade, setFade] = useState({ top: false, bottom: false });
  const listRef = useRef<HTMLDivElement>(null);

  const groups = useMemo(() => groupSessions(filterSessions(props.sessions, search)), [props.sessions, search]);

  const updateFade = useCallback(() => {
    const el = listRef.current;
    if (!el) return;
    const top = el.scrollTop > 1;
    const bottom = el.scrollHeight - el.scrollTop - el.clientHeight > 1;
    setFade((f) => (f.top === top && f.bottom === bottom ? f : { top, bottom }));
  }, []);
  useLayoutEffect(updateFade, [groups, expanded, updateFade]);
  useEffect(() => {
    window.addEventListener("resize", updateFade);
    return () => window.removeEventListener("resize", updateFade);
  }, [updateFade]);

  // The conversation leaves the list at once; the focus on it, or already fallen to the page, goes on first.
  const confirmDelete = (session: CoachSessionRecord, id: number) => {
    setArmed(null);
    focusPastItem(listRef.current, id);
    props.onSoftDeleteSession(session);
  };

  const changeSearch = (value: string) => {
    setSearch(value);
    props.onSearchChange?.(value);
  };

  const account = props.account;
  return (
    <nav className={`task7-session-rail${props.className ? ` ${props.className}` : ""}`} aria-label={t("coach.rail.regionLabel")}>
      <div className="task7-session-rail__brand" onMouseDown={startWindowDraggingOnBackground}>
        <img src="/logo-mark.png" alt="" width={24} height={24} className="task7-session-rail__logo" />
        <span className="task7-session-rail__name">Mirelo Zandit</span>
      </div>
      <button type="button" className="mz-button task7-session-rail__new" data-variant="primary" onClick={props.onNewSession}>
        <IconPlus />
        {t("coach.rail.newSessionButton")}
      </button>
      <div className="task7-session-rail__search">
        <IconSearch />
        <input
          type="search"
          value={search}
          placeholder={t("coach.rail.search")}
          aria-label={t("coach.rail.search")}
          onChange={(e) => changeSearch(e.target.value)}
        />
        {search && (
          <button
            type="button"
            className="task7-session-rail__search-clear"
            aria-label={t("coach.rail.searchClear")}
            title={t("coach.rail.searchClear")}
            onClick={() => changeSearch("")}
          >
            <IconClose />
          </button>
        )}
      </div>
      <div
        ref={listRef}
        className="task7-session-rail__list"
        role="list"
        tabIndex={-1}
        aria-label={t("coach.rail.listLabel")}
        data-fade-top={fade.top ? "true" : undefined}
        data-fade-bottom={fade.bottom ? "true" : undefined}
        onScroll={updateFade}
      >
        {groups.length === 0 && props.listLoaded !== false && (
          <p className="task7-session-rail__empty">{t(search.trim() ? "coach.rail.emptyFiltered" : "coach.rail.empty")}</p>
        )}
        {groups.map(({ group, sessions }) => {
          const open = expanded[group] === true;
          const shown = open ? sessions : sessions.slice(0, GROUP_PREVIEW_COUNT);
          return (
            <section key={group} className="task7-session-rail__group" data-group={group}>
              <h3 className="task7-session-rail__group-label">
                <span>{t(GROUP_KEYS[group])}</span>
                <span className="task7-session-rail__group-count">{sessions.length}</span>
              </h3>
              {shown.map((session) => {
                const title = shownSessionTitle(session);
                const summary = sessionSummaryLine(session, title);
                const isCurrent = session.id === props.currentSessionId;
                const placeholder = session.id === "draft" || session.placeholder === true;
                const id = session.id;
                return (
                  <div
                    key={String(id)}
                    role="listitem"
                    className="task7-session-rail__item"
                    data-session-id={typeof id === "number" ? id : undefined}
                    data-current={isCurrent ? "true" : undefined}
                  >
                    <button
                      type="button"
                      className="task7-session-rail__select"
                      aria-current={isCurrent ? "page" : undefined}
                      onClick={() => !placeholder && props.onSelectSession(session)}
                    >
                      <span className="task7-session-rail__title">{title}</span>
                      {summary && <span className="task7-session-rail__summary">{summary}</span>}
                      <span className="task7-session-rail__date">{formatRailDate(sessionTimeText(session))}</span>
                    </button>
                    {!placeholder && typeof id === "number" && (
                      <span className="task7-session-rail__actions">
                        <button
                          type="button"
                          className="task7-session-rail__action"
                          title={t("coach.rail.archiveTitle")}
                          aria-label={t("coach.rail.archiveAria", { title })}
                          onClick={() => props.onArchiveSession(session)}
                        >
                          <IconArchive />
                        </button>
                        {/* The confirm comes up beside the trash, which keeps its place and the focus as a
                            cancel: a second click on the same spot, or a key pressed twice or held on the
                            trash, cancels instead of deleting. Only a press moved to the confirm deletes.
                            Its place is kept empty meanwhile: the next conversation moves up under the
                            pointer once this one is gone, and a second click there must find nothing. */}
                        {armed !== id ? (
                          <span className="task7-session-rail__action-slot" aria-hidden="true" />
                        ) : (
                          <button
                            type="button"
                            className="task7-session-rail__action"
                            data-armed="true"
                            title={t("coach.rail.deleteConfirmTitle")}
                            aria-label={t("coach.rail.deleteConfirmAria", { title })}
                            onKeyDown={firstPressOnly}
                            onClick={() => confirmDelete(session, id)}
                          >
                            <IconCheck />
                          </button>
                        )}
                        <button
                          type="button"
                          className="task7-session-rail__action"
                          data-trash="true"
                          title={t(armed === id ? "coach.rail.deleteCancelTitle" : "coach.rail.deleteTitle")}
                          aria-label={t(armed === id ? "coach.rail.deleteCancelAria" : "coach.rail.deleteAria", { title })}
                          onKeyDown={firstPressOnly}
                          onClick={() => setArmed((a) => (a === id ? null : id))}
                        >
                          {armed === id ? <IconClose /> : <IconTrash />}
                        </button>
                      </span>
                    )}
                  </div>
                );
              })}
              {sessions.length > GROUP_PREVIEW_COUNT && (
                <button type="button" className="task7-session-rail__toggle" onClick={() => setExpanded((e) => ({ ...e, [group]: !open }))}>
                  {open ? t("coach.rail.groupShowPreview", { count: GROUP_PREVIEW_COUNT }) : t("coach.rail.groupShowAll", { count: sessions.length })}
                </button>
              )}
            </section>
          );
        })}
      </div>
      <div className="task7-session-rail__footer">
        <button type="button" className="task7-session-rail__link" onClick={props.onHistory}>
          <IconHistory />
          {t("coach.rail.history")}
          {props.historyCount !== undefined && <span className="task7-session-rail__count">{props.historyCount}</span>}
        </button>
        <button type="button" className="task7-session-rail__link" onClick={props.onSettings}>
          <IconSettings />
          {t("coach.rail.settings")}
        </button>
      </div>
      <button
        type="button"
        className="task7-session-rail__account"
        aria-current={props.accountSelected ? "page" : undefined}
        onClick={props.onAccountClick}
        data-tone={account.tone}
      >
        <span className="task7-session-rail__account-name">{account.kind === "member" ? account.email : t("coach.rail.loginEntry")}</span>
        <span className="task7-session-rail__account-status">{account.status}</span>
      </button>
    </nav>
  );
}
