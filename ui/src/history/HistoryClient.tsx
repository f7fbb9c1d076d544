// The history screen: pending runs, analyses and training records, picked for the coach.
import { memo, startTransition, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import "./history.css";
import { getCaptureStatus, getHistorySessions, getKovaaKLocalDirectories, listKovaakRuns } from "../services/api";
import { line, useT, wordLine, type Line, type TextKey, type Translate } from "../services/i18n";
import { buildCoachAnalysisDraft, getHistoryStatusText } from "./present";
import { formatHistoryDate, presentRecordLabel } from "../services/recordText";
import { isDesktopRuntime, startWindowDraggingOnBackground } from "../platform/bridge";
import { KovaakInstallGuideCard, shouldShowKovaakInstallGuide } from "../kit/KovaakInstallGuide";
import { Badge, Button, Empty, ErrorState, IconButton, Notice, Toast, firstPressOnly } from "../kit/index";
import { IconAlertCircle, IconCheck, IconChevronDown, IconChevronLeft, IconClose, IconRefresh, IconTrash } from "../kit/icons";
import { usePolling } from "../lib/polling";
import { DeletedItems } from "../lib/deletedItems";
import { useNavigate } from "../services/router";
import { readLocal, readLocalJson, writeLocal } from "../platform/storage";
import {
  COACH_SELECTION_LIMIT,
  isStale,
  analysisCompletion,
  analysisDayTime,
  analysisTooltip,
  analysisTypeText,
  applyFilter,
  clockTime,
  dayGroups,
  dayKey,
  formatScore,
  isAnalysisSelectable,
  isRunSelectable,
  pollPeriod,
  readiness,
  refreshAge,
  runIssue,
  runPendingText,
  runTime,
  SHOWN_ROWS,
  shownRows,
  someBecameReady,
  type HistoryAnalysis,
  type HistoryRun,
  type Json,
} from "./model";
import { useRunDelete, type DeleteOutcome } from "./useRunDelete";
import { COACH_PENDING_INTENT_KEY, HISTORY_STORAGE_KEYS } from "../platform/names";
import type { CaptureStatus, KovaakDirectories } from "../services/responses";

type Discovery = "loading" | "available" | "service_unavailable" | "browser_unavailable";
type SectionId = "pending" | "analysis" | "runs";
type ExpandId = "pending" | "records" | "analysis";
interface Expand {
  pending: boolean;
  records: boolean;
  analysis: boolean;
}

function readSectionOpen(): Record<SectionId, boolean> {
  return {
    pending: readLocal(HISTORY_STORAGE_KEYS.pendingCollapsed) !== "1",
    analysis: readLocal(HISTORY_STORAGE_KEYS.analysisCollapsed) !== "1",
    runs: readLocal(HISTORY_STORAGE_KEYS.runsOpen) === "1",
  };
}

function readExpand(): Expand {
  const raw = readLocalJson(HISTORY_STORAGE_KEYS.expand) as Record<string, unknown> | null;
  return { pending: raw?.pending === true, records: raw?.records === true, analysis: raw?.analysis === true };
}

function writeSection(id: SectionId, open: boolean): void {
  if (id === "pending") writeLocal(HISTORY_STORAGE_KEYS.pendingCollapsed, open ? "0" : "1");
  else if (id === "analysis") writeLocal(HISTORY_STORAGE_KEYS.analysisCollapsed, open ? "0" : "1");
  else writeLocal(HISTORY_STORAGE_KEYS.runsOpen, open ? "1" : "0");
}

function writeSessionDraft(draft: string): void {
  try {
    window.sessionStorage.setItem(COACH_PENDING_INTENT_KEY, JSON.stringify({ draft }));
  } catch {
    // storage refused: the coach opens without the draft
  }
}

const title = (record: Json) => presentRecordLabel({ scenario: record.scenario, titleOnly: true });

export function HistoryClient() {
  const t = useT();
  const navigate = useNavigate();
  const [desktop] = useState(isDesktopRuntime);
  const [runs, setRuns] = useState<HistoryRun[]>([]);
  const [analyses, setAnalyses] = useState<HistoryAnalysis[]>([]);
  const [refreshState, setRefreshState] = useState<"loading" | "idle" | "unavailable">("loading");
  const [discovery, setDiscovery] = useState<Discovery>("loading");
  const [hardFailure, setHardFailure] = useState(false);
  const [directories, setDirectories] = useState<KovaakDirectories | null>(null);
  const [watcherStatus, setWatcherStatus] = useState<string | null>(null);
  const [telemetry, setTelemetry] = useState<CaptureStatus["telemetry_capture"] | null>(null);
  const [selectedRuns, setSelectedRuns] = useState<number[]>([]);
  const [selectedAnalyses, setSelectedAnalyses] = useState<number[]>([]);
  // Kept as what it says, not as text: the notice is worded when drawn, in the language shown then.
  const [headNotice, setHeadNotice] = useState<Line | null>(null);
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState<Record<SectionId, boolean>>({ pending: true, analysis: true, runs: false });
  const [expand, setExpand] = useState<Expand>({ pending: false, records: false, analysis: false });
  const [lastUpdated, setLastUpdated] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [toastCount, setToastCount] = useState(0);

  const live = useRef(true);
  const lists = useRef({ runs: 0, analyses: 0 });
  const deleted = useRef(new DeletedItems());
  lists.current = { runs: runs.length, analyses: analyses.length };

  useEffect(() => {
    live.current = true;
    setOpen(readSectionOpen());
    setExpand(readExpand());
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(
    async (initial: boolean) => {
      const bothEmpty = lists.current.runs === 0 && lists.current.analyses === 0;
      setRefreshState("loading");
      setDiscovery(desktop ? "loading" : "browser_unavailable");
      const read = deleted.current.startRead();
      const [runsRead, analysesRead, captureRead] = await Promise.allSettled([
        desktop ? listKovaakRuns() : Promise.reject(new Error("desktop only")),
        getHistorySessions(),
        desktop ? getCaptureStatus() : Promise.reject(new Error("desktop only")),
      ]);
      if (!live.current) return;
      setDiscovery(runsRead.status === "fulfilled" ? "available" : desktop ? "service_unavailable" : "browser_unavailable");
      if (runsRead.status === "fulfilled") setRuns(deleted.current.without(runsRead.value.runs, read));
      if (analysesRead.status === "fulfilled") setAnalyses(analysesRead.value.sessions);
      setTelemetry((captureRead.status === "fulfilled" && captureRead.value.telemetry_capture) || null);
      if (runsRead.status === "fulfilled" || analysesRead.status === "fulfilled") {
        const at = Date.now();
        setLastUpdated(at);
        setNow(at);
        setRefreshState("idle");
        setHardFailure(false);
      } else {
        setRefreshState("unavailable");
        if (initial) setHardFailure(true);
      }
      if (!desktop) {
        setDirectories(null);
        setWatcherStatus(null);
      } else if (bothEmpty) {
        try {
          const answer = await getKovaaKLocalDirectories();
          if (!live.current) return;
          setDirectories(answer);
          setWatcherStatus(answer.watcher_status ?? null);
        } catch {
          if (!live.current) return;
          setDirectories(null);
          setWatcherStatus(null);
        }
      }
    },
    [desktop],
  );

  useEffect(() => {
    void load(true);
  }, [load]);

  // Poll while a run is still being finalized, slowly while nothing is listed.
  const period = pollPeriod(runs);
  usePolling(
    () => {
      setNow(Date.now());
      return load(false);
    },
    period ?? 0,
    { enabled: desktop && period !== null },
  );

  const readyBefore = useRef<Map<string, boolean> | null>(null);
  useEffect(() => {
    const current = readiness(runs);
    if (someBecameReady(readyBefore.current, current)) setToastCount((n) => n + 1);
    readyBefore.current = current;
  }, [runs]);

  const toggleSection = (id: SectionId) => {
    setOpen((o) => {
      const next = { ...o, [id]: !o[id] };
      writeSection(id, next[id]);
      return next;
    });
  };

  const toggleExpand = (id: ExpandId) => {
    setExpand((e) => {
      const next = { ...e, [id]: !e[id] };
      writeLocal(HISTORY_STORAGE_KEYS.expand, JSON.stringify(next));
      return next;
    });
  };

  const selectedCount = selectedRuns.length + selectedAnalyses.length;
  // The row handlers stay the same function across renders, so a click repaints only the rows it changes;
  // they read the latest state through this ref.
  const latest = useRef({ selectedRuns, selectedAnalyses, load });
  latest.current = { selectedRuns, selectedAnalyses, load };
  const toggleSelection = useCallback((kind: "run" | "analysis", id: number) => {
    const { selectedRuns: runIds, selectedAnalyses: analysisIds } = latest.current;
    const list = kind === "run" ? runIds : analysisIds;
    const set = kind === "run" ? setSelectedRuns : setSelectedAnalyses;
    if (list.includes(id)) {
      set(list.filter((x) => x !== id));
      setHeadNotice(null);
      return;
    }
    if (runIds.length + analysisIds.length >= COACH_SELECTION_LIMIT) {
      setHeadNotice(line("history.coachPill.limitNotice", { n: COACH_SELECTION_LIMIT }));
      return;
    }
    set([...list, id]);
    setHeadNotice(null);
  }, []);

  const askCoach = () => {
    const pickedRuns = runs.filter((r) => selectedRuns.includes(r.id));
    const pickedAnalyses = analyses.filter((a) => selectedAnalyses.includes(a.id));
    const draft = buildCoachAnalysisDraft({
      runs: pickedRuns.map((r) => ({ scenario: r.scenario, created_at: r.created_at, run_ref: r.run_ref })),
      analyses: pickedAnalyses.map((a) => ({ scenario: a.scenario, created_at: a.training_at ?? a.created_at, run_ref: a.analysis_ref })),
    });
    if (!draft) return;
    writeSessionDraft(draft);
    navigate("/?intent=coach-analysis");
  };

  const removal = useRunDelete((run: HistoryRun, outcome: DeleteOutcome) => {
    if (!live.current) return;
    if (outcome === "failed") {
      setHeadNotice(line("history.run.deleteFailedNotice"));
      return;
    }
    // The row leaves at once, not when the next load is answered: it is not offered for a second delete.
    focusPastRow(run.id);
    deleted.current.deleted(run.id);
    setRuns((list) => list.filter((r) => r.id !== run.id));
    setSelectedRuns((list) => list.filter((id) => id !== run.id));
    setHeadNotice(line("history.run.deletedNotice"));
    void latest.current.load(false);
  });

  // Sections and filtering are worked out once per list, filter and language, not at every render.
  const sections = useMemo(() => {
    const pending = runs.filter((r) => r.readiness_state === "pending_analysis");
    const records = runs.filter((r) => r.readiness_state !== "pending_analysis");
    return { pending, records };
  }, [runs]);
  const filtered = useMemo(
    () => ({ pending: applyFilter(sections.pending, filter), records: applyFilter(sections.records, filter), analysis: applyFilter(analyses, filter) }),
    // the filter lower-cases by the language's rules
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [sections, analyses, filter, t],
  );

  const head = (full: boolean) => (
    <header className="mz-history__head" onMouseDown={startWindowDraggingOnBackground}>
      <Button variant="ghost" size="compact" href="/" className="mz-history__back">
        <IconChevronLeft />
        {t("history.page.backToCoach")}
      </Button>
      <h1 className="mz-history__title">{t("history.page.title")}</h1>
      {full && (
        <>
          <FilterField label={t("history.filter.ariaLabel")} placeholder={t("history.filter.placeholder")} filter={filter} onFilter={setFilter} />
          <RefreshButton state={refreshState} lastUpdated={lastUpdated} now={now} onRefresh={() => void load(false)} />
          <Button className="mz-history__coach-pill" data-active={selectedCount > 0 || undefined} disabled={selectedCount === 0} onClick={askCoach}>
            {selectedCount > 0 ? t("history.coachPill.withCount", { n: selectedCount }) : t("history.coachPill.idle")}
          </Button>
        </>
      )}
    </header>
  );

  if (hardFailure && runs.length === 0 && analyses.length === 0) {
    return (
      <div className="mz-page-shell mz-history" data-page="history">
        {head(false)}
        <ErrorState title={t("history.error.title")}>
          <p>{t("history.error.body")}</p>
          <Button variant="secondary" onClick={() => void load(true)}>
            {t("history.error.retry")}
          </Button>
        </ErrorState>
      </div>
    );
  }

  const filterActive = filter.trim() !== "";
  const bothEmpty = runs.length === 0 && analyses.length === 0;
  const today = dayKey(new Date(now));
  const inFlight = telemetry?.run_cuts_in_flight ?? 0;

  const runRow = (run: HistoryRun, isPending: boolean) => (
    <RunRow
      key={run.run_ref}
      run={run}
      pending={isPending}
      selected={selectedRuns.includes(run.id)}
      armed={removal.armed.has(run.id)}
      deleting={removal.busy.has(run.id)}
      t={t}
      today={today}
      onToggle={toggleSelection}
      onToggleArmed={removal.toggleArmed}
      onConfirm={removal.confirm}
    />
  );

  const runSection = (id: "pending" | "runs", rows: HistoryRun[], expandId: ExpandId) => (
    <Section
      id={id}
      title={t(id === "pending" ? "history.section.pending" : "history.section.runs")}
      count={rows.length}
      open={open[id]}
      onToggle={() => toggleSection(id)}
      note={id === "pending" && inFlight > 0 ? t("history.finalization.organizing", { n: inFlight }) : undefined}
    >
      {rows.length > 0 ? (
        <Rows
          rows={rows}
          showAll={expand[expandId]}
          onExpand={() => toggleExpand(expandId)}
          timeOf={runTime}
          now={now}
          restartOn={filter}
          render={(r) => runRow(r, id === "pending")}
        />
      ) : filterActive ? (
        <Empty title={t("history.filter.emptyTitle")}>
          <p>{t("history.filter.emptyBody")}</p>
        </Empty>
      ) : (
        <DiscoveryPanel discovery={discovery} pending={id === "pending"} />
      )}
    </Section>
  );

  return (
    <div className="mz-page-shell mz-history" data-page="history">
      {head(true)}
      {headNotice && (
        <Notice tone="info" className="mz-history__head-notice">
          {wordLine(t, headNotice)}
        </Notice>
      )}
      {refreshState === "unavailable" && (
        <Notice tone="warning" title={t("history.notice.refreshUnavailableTitle")}>
          {t("history.notice.refreshUnavailableBody")}
        </Notice>
      )}
      {discovery === "browser_unavailable" && (
        <Notice tone="info" title={t("history.notice.runDiscoveryDesktopTitle")}>
          {t("history.notice.runDiscoveryDesktopBody")}
        </Notice>
      )}
      {discovery === "service_unavailable" && (
        <Notice tone="warning" title={t("history.notice.runUnavailableTitle")}>
          {t("history.notice.runUnavailableBody")}
        </Notice>
      )}
      {discovery === "available" && bothEmpty && !!directories && shouldShowKovaakInstallGuide(directories) && <KovaakInstallGuideCard variant="notice" />}
      {discovery === "available" && bothEmpty && watcherStatus === "no_candidates" && (
        <Empty title={t("history.watcher.noCandidatesTitle")} className="mz-history__watcher">
          <p>{t("history.watcher.noCandidatesBody")}</p>
          <Button variant="secondary" size="compact" onClick={() => navigate("/settings#kovaak-directories")}>
            {t("history.watcher.goSettings")}
          </Button>
        </Empty>
      )}
      {discovery === "available" && bothEmpty && watcherStatus === "not_exporting" && (
        <Empty title={t("history.watcher.notExportingTitle")} className="mz-history__watcher">
          <p>{t("history.watcher.notExportingBody")}</p>
        </Empty>
      )}
      {runSection("pending", filtered.pending, "pending")}
      <Section id="analysis" title={t("history.section.analysis")} count={filtered.analysis.length} open={open.analysis} onToggle={() => toggleSection("analysis")}>
        {filtered.analysis.length > 0 ? (
          <Rows
            rows={filtered.analysis}
            showAll={expand.analysis}
            onExpand={() => toggleExpand("analysis")}
            timeOf={analysisDayTime}
            now={now}
            restartOn={filter}
            render={(a) => (
              <AnalysisRow key={a.analysis_ref} analysis={a} selected={selectedAnalyses.includes(a.id)} t={t} today={today} onToggle={toggleSelection} />
            )}
          />
        ) : filterActive ? (
          <Empty title={t("history.filter.emptyTitle")}>
            <p>{t("history.filter.emptyBody")}</p>
          </Empty>
        ) : (
          <Empty title={t("history.analysis.emptyTitle")}>
            <p>{t("history.analysis.emptyBody")}</p>
          </Empty>
        )}
      </Section>
      {runSection("runs", filtered.records, "records")}
      {toastCount > 0 && (
        <Toast key={toastCount} tone="success" onClose={() => setToastCount((n) => (n === toastCount ? 0 : n))}>
          {t("history.notice.runsReady")}
        </Toast>
      )}
    </div>
  );
}

// The field keeps what is typed, so a keystroke draws only the field; the lists follow in a transition
// that gives way to the next keystroke. Shown again (after a failed load, say), it starts from the filter
// the lists still apply.
function FilterField({ label, placeholder, filter, onFilter }: { label: string; placeholder: string; filter: string; onFilter: (text: string) => void }) {
  const [text, setText] = useState(filter);
  return (
    <input
      type="search"
      className="mz-field__control mz-history__filter"
      aria-label={label}
      placeholder={placeholder}
      value={text}
      onChange={(e) => {
        const next = e.target.value;
        setText(next);
        startTransition(() => onFilter(next));
      }}
    />
  );
}

function RefreshButton({ state, lastUpdated, now, onRefresh }: { state: string; lastUpdated: number | null; now: number; onRefresh: () => void }) {
  const t = useT();
  const ago = lastUpdated === null ? null : refreshAge(lastUpdated, now);
  return (
    <Button
      variant="ghost"
      size="compact"
      className="mz-history__refresh"
      title={t("history.refresh.title")}
      aria-label={ago === null ? t("history.refresh.ariaLoading") : t("history.refresh.ariaUpdatedAt", { ago })}
      data-state={state}
      data-stale={isStale(lastUpdated, now) ? "true" : undefined}
      onClick={onRefresh}
    >
      <IconRefresh className="mz-history__refresh-icon" />
      {ago === null ? t("history.refresh.loading") : t("history.refresh.updatedAt", { ago })}
    </Button>
  );
}

function Section({
  id,
  title: heading,
  count,
  open,
  onToggle,
  note,
  children,
}: {
  id: SectionId;
  title: string;
  count: number;
  open: boolean;
  onToggle: () => void;
  note?: string;
  children: ReactNode;
}) {
  const t = useT();
  const labels: Record<SectionId, [TextKey, TextKey]> = {
    pending: ["history.section.collapsePending", "history.section.expandPending"],
    analysis: ["history.section.collapseAnalysis", "history.section.expandAnalysis"],
    runs: ["history.section.collapseRuns", "history.section.expandRuns"],
  };
  return (
    <section className="mz-history__section" data-section={id} data-state={open ? "open" : "closed"}>
      <div className="mz-history__section-head" onClick={onToggle}>
        <h2 className="mz-history__section-title" tabIndex={-1}>
          {heading} <span className="mz-history__count">{count}</span>
        </h2>
        <IconButton
          label={t(open ? labels[id][0] : labels[id][1])}
          size="compact"
          aria-expanded={open}
          onClick={(e) => {
            e.stopPropagation();
            onToggle();
          }}
        >
          <IconChevronDown className="mz-history__caret" />
        </IconButton>
      </div>
      {note && <p className="mz-history__note">{note}</p>}
      {open && <div className="mz-history__section-body">{children}</div>}
    </section>
  );
}

// A long list is drawn in slices of rows: a slice not yet drawn stands as a blank of its height and is
// drawn once it comes near the view or the keyboard focus comes next to it, so showing all of a season's
// records costs no more than the rows in view. Each new filter starts again from the slices in view.
const SLICE_ROWS = 10;
const ROW_PITCH_PX = 42; // a row's minimum height and the gap below it
const FIRST_SLICE: ReadonlySet<number> = new Set([0]);

/** The box the list scrolls in: an observer of the window would see the blanks only once they are in view, since its margin stops at the scrolling box. */
function scrollingAncestor(el: Element | null): Element | null {
  for (let at = el?.parentElement; at; at = at.parentElement) if (/auto|scroll/.test(getComputedStyle(at).overflowY)) return at;
  return null;
}

function Rows<T>({
  rows,
  showAll,
  onExpand,
  timeOf,
  now,
  restartOn,
  render,
}: {
  rows: T[];
  showAll: boolean;
  onExpand: () => void;
  timeOf: (row: T) => unknown;
  now: number;
  restartOn: string;
  render: (row: T) => ReactNode;
}) {
  const t = useT();
  const today = dayKey(new Date(now));
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the labels change with the day and language, not with each clock reading
  const groups = useMemo(() => dayGroups(shownRows(rows, showAll), timeOf, new Date(now)), [rows, showAll, timeOf, today, t]);
  const [drawn, setDrawn] = useState(FIRST_SLICE);
  const [drawnFor, setDrawnFor] = useState(restartOn);
  if (drawnFor !== restartOn) {
    setDrawnFor(restartOn);
    setDrawn(FIRST_SLICE);
  }
  const box = useRef<HTMLDivElement>(null);
  const draw = useCallback((slices: number[]) => {
    setDrawn((before) => (slices.every((n) => before.has(n)) ? before : new Set([...before, ...slices])));
  }, []);

  useEffect(() => {
    const blanks = box.current?.querySelectorAll<HTMLElement>("[data-slice]");
    if (!blanks?.length) return;
    if (typeof IntersectionObserver === "undefined") {
      draw(Array.from(blanks, (b) => Number(b.dataset.slice)));
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        const near = entries.filter((e) => e.isIntersecting).map((e) => Number((e.target as HTMLElement).dataset.slice));
        if (near.length) draw(near);
      },
      { root: scrollingAncestor(box.current), rootMargin: "600px 0px" },
    );
    blanks.forEach((b) => observer.observe(b));
    return () => observer.disconnect();
    // the blanks change only with the groups and the slices drawn
  }, [draw, drawn, groups]);

  // Tab and Shift+Tab walk every row: focus on a row draws the blanks on either side of it.
  const drawAround = (target: Element) => {
    const blanks = Array.from(box.current?.querySelectorAll<HTMLElement>("[data-slice]") ?? []);
    const before = blanks.filter((b) => b.compareDocumentPosition(target) & Node.DOCUMENT_POSITION_FOLLOWING).pop();
    const after = blanks.find((b) => b.compareDocumentPosition(target) & Node.DOCUMENT_POSITION_PRECEDING);
    draw([before, after].filter((b): b is HTMLElement => !!b).map((b) => Number(b.dataset.slice)));
  };

  let index = 0;
  return (
    <div className="mz-history__list" ref={box} onFocus={(e) => drawAround(e.target)}>
      {groups.map((g) => {
        const items: ReactNode[] = [];
        let blankSlice = -1;
        let blankRows = 0;
        const closeBlank = () => {
          if (blankRows > 0) {
            items.push(
              <li key={`blank-${blankSlice}`} className="mz-history__blank" data-slice={blankSlice} aria-hidden style={{ height: blankRows * ROW_PITCH_PX - 2 }} />,
            );
          }
          blankRows = 0;
        };
        for (const row of g.rows) {
          const slice = Math.floor(index / SLICE_ROWS);
          index += 1;
          if (drawn.has(slice)) {
            closeBlank();
            items.push(render(row));
          } else {
            if (blankSlice !== slice) closeBlank();
            blankSlice = slice;
            blankRows += 1;
          }
        }
        closeBlank();
        return (
          <div key={g.key} className="mz-history__day">
            <h3 className="mz-history__day-title">{t("history.day.group", { label: g.label, n: g.rows.length })}</h3>
            <ul className="mz-history__rows">{items}</ul>
          </div>
        );
      })}
      {rows.length > SHOWN_ROWS && (
        <Button variant="ghost" size="compact" className="mz-history__expand" onClick={onExpand}>
          {showAll ? t("history.expand.collapse") : t("history.expand.showAll", { n: rows.length })}
        </Button>
      )}
    </div>
  );
}

function DiscoveryPanel({ discovery, pending }: { discovery: Discovery; pending: boolean }) {
  const t = useT();
  const pick = (p: TextKey, r: TextKey) => t(pending ? p : r);
  if (discovery === "browser_unavailable") {
    return (
      <Notice tone="warning" title={pick("history.discovery.cannotFindPendingTitle", "history.discovery.cannotFindRunsTitle")}>
        {pick("history.discovery.browserDetailPending", "history.discovery.browserDetailRuns")}
      </Notice>
    );
  }
  if (discovery === "service_unavailable") {
    return (
      <Notice tone="warning" title={pick("history.discovery.pendingUnavailableTitle", "history.discovery.runsUnavailableTitle")}>
        {t("history.discovery.serviceDetail")}
      </Notice>
    );
  }
  const titleText =
    discovery === "loading"
      ? pick("history.discovery.loadingPending", "history.discovery.loadingRuns")
      : pick("history.discovery.emptyPendingTitle", "history.discovery.emptyRunsTitle");
  return (
    <Empty title={titleText}>
      <p>{pick("history.discovery.emptyPendingBody", "history.discovery.emptyRunsBody")}</p>
    </Empty>
  );
}

/**
 * Before a deleted run's row leaves: the focus on it, or already fallen to the page, goes to the next
 * run's delete control (else its checkbox), else the previous run's, else the heading of its list.
 */
function focusPastRow(id: number) {
  const row = document.querySelector<HTMLElement>(`.mz-history__row[data-run-id="${id}"]`);
  const active = document.activeElement;
  if (!row || (active && active !== document.body && !row.contains(active))) return;
  const section = row.closest(".mz-history__section");
  const rows = Array.from(section?.querySelectorAll<HTMLElement>(".mz-history__row") ?? []);
  const at = rows.indexOf(row);
  for (const other of [...rows.slice(at + 1), ...rows.slice(0, at).reverse()]) {
    const landing = other.querySelector<HTMLElement>("[data-trash]") ?? other.querySelector<HTMLElement>(".mz-history__check:not(:disabled)");
    if (landing) {
      landing.focus();
      return;
    }
  }
  section?.querySelector<HTMLElement>(".mz-history__section-title")?.focus();
}

// Rows are drawn again only when their own record, state, language or day changes.
type ToggleRow = (kind: "run" | "analysis", id: number) => void;

const RunRow = memo(function RunRow({
  run,
  pending,
  selected,
  armed,
  deleting,
  t,
  onToggle: toggle,
  onToggleArmed,
  onConfirm,
}: {
  run: HistoryRun;
  pending: boolean;
  selected: boolean;
  armed: boolean;
  deleting: boolean;
  t: Translate;
  today: string;
  onToggle: ToggleRow;
  onToggleArmed: (id: number) => void;
  onConfirm: (run: HistoryRun) => Promise<void>;
}) {
  const onToggle = () => toggle("run", run.id);
  const selectable = isRunSelectable(run, pending);
  const name = title(run);
  const when = formatHistoryDate(runTime(run));
  const scenarioForAria = typeof run.scenario === "string" && run.scenario.trim() ? run.scenario.trim() : t("capture.evidence.unknownScenario");
  const pendingText = runPendingText(run);
  const issue = runIssue(run);
  const score = formatScore(run.score);
  const analyzed = !pending && ((typeof run.analysis_count === "number" && run.analysis_count > 0) || run.readiness_state === "analyzed");
  return (
    <li
      className="mz-history__row"
      data-run-id={run.id}
      data-selected={selected || undefined}
      data-disabled={!selectable || undefined}
      onClick={selectable ? onToggle : undefined}
    >
      <input
        type="checkbox"
        className="mz-history__check"
        checked={selected}
        disabled={!selectable}
        title={selectable ? undefined : t("history.run.disabledReason")}
        aria-label={t("history.aria.selectRun", { scenario: scenarioForAria, when })}
        onClick={(e) => e.stopPropagation()}
        onChange={onToggle}
      />
      <span className="mz-history__row-title">{name}</span>
      {pendingText && <span className="mz-history__pending">{pendingText}</span>}
      {analyzed && <Badge tone="success">{t("history.run.analyzed")}</Badge>}
      {score !== null && <span className="mz-history__score">{score}</span>}
      <span className="mz-history__time">{clockTime(runTime(run))}</span>
      {issue && !pendingText && (
        <span className="mz-history__issue" title={issue} aria-label={t("history.aria.runIssue", { issue })} role="img">
          <IconAlertCircle width={14} height={14} />
        </span>
      )}
      {selectable && (
        // The confirm comes up beside the trash, which stays where it was with the focus and turns into
        // a cancel: a second click on the same spot, or a key pressed twice or held on the trash, cancels
        // instead of deleting. Only a press the user moves to the confirm deletes.
        <span className="mz-history__delete" onClick={(e) => e.stopPropagation()}>
          {armed && (
            <IconButton
              size="compact"
              data-armed="true"
              label={t("history.run.deleteConfirmAria", { scenario: name })}
              title={t("history.run.deleteConfirmTitle")}
              aria-disabled={deleting || undefined}
              aria-busy={deleting || undefined}
              onKeyDown={firstPressOnly}
              onClick={() => void onConfirm(run)}
            >
              <IconCheck />
            </IconButton>
          )}
          <IconButton
            size="compact"
            data-trash="true"
            label={t(armed ? "history.run.deleteCancelAria" : "history.run.deleteAria", { scenario: name })}
            title={t(armed ? "history.run.deleteCancelTitle" : "history.run.deleteTitle")}
            aria-disabled={deleting || undefined}
            onKeyDown={firstPressOnly}
            onClick={() => onToggleArmed(run.id)}
          >
            {armed ? <IconClose /> : <IconTrash />}
          </IconButton>
        </span>
      )}
    </li>
  );
});

const AnalysisRow = memo(function AnalysisRow({
  analysis,
  selected,
  t,
  onToggle: toggle,
}: {
  analysis: HistoryAnalysis;
  selected: boolean;
  t: Translate;
  today: string;
  onToggle: ToggleRow;
}) {
  const onToggle = () => toggle("analysis", analysis.id);
  const selectable = isAnalysisSelectable(analysis);
  const scenario = typeof analysis.scenario === "string" && analysis.scenario.trim() ? analysis.scenario.trim() : t("capture.evidence.unknownScenario");
  const status = analysis.status;
  const statusText =
    status === "done"
      ? null
      : status === "queued"
        ? t("history.status.queued")
        : status === "running"
          ? t("history.taskState.running")
          : status === "failed"
            ? t("history.status.failed")
            : getHistoryStatusText(status);
  const type = analysisTypeText(analysis.analysis_type);
  const completed = analysisCompletion(analysis);
  return (
    <li
      className="mz-history__row"
      data-kind="analysis"
      data-selected={selected || undefined}
      data-disabled={!selectable || undefined}
      title={analysisTooltip(analysis, (v) => formatHistoryDate(v))}
      onClick={selectable ? onToggle : undefined}
    >
      <input
        type="checkbox"
        className="mz-history__check"
        checked={selected}
        disabled={!selectable}
        title={selectable ? undefined : t("history.analysis.disabledReason")}
        aria-label={t("history.aria.selectAnalysis", { scenario, when: formatHistoryDate(analysis.training_at ?? analysis.created_at) })}
        onClick={(e) => e.stopPropagation()}
        onChange={onToggle}
      />
      <span className="mz-history__row-title">{title(analysis)}</span>
      {statusText && <Badge tone={status === "failed" ? "error" : "neutral"}>{statusText}</Badge>}
      {type && <Badge>{type}</Badge>}
      {typeof analysis.summary_label === "string" && analysis.summary_label ? (
        <span className="mz-history__summary">{analysis.summary_label}</span>
      ) : (
        <span className="mz-history__summary" />
      )}
      <span className="mz-history__time">{completed ? formatHistoryDate(completed) : "—"}</span>
    </li>
  );
});
