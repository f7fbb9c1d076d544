// The frame around every route but onboarding: rail, window chrome, coach view, page view, settings overlay.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { getDefaultProviderStatus, listProviderProfiles } from "../services/api";
import { useStartupSequence } from "../services/startup";
import { routeClass } from "../services/routes";
import { useT, type TextKey } from "../services/i18n";
import { buildAnalysisAutoTeachContent, markAnalysisAutoTaught, readAutoTaughtAnalyses } from "./storedValues";
import { createCoachAgentRun } from "../services/api";
import {
  getAppVersion,
  isDesktopRuntime,
  isWindowMaximized,
  listenDesktop,
  openExternalUrl,
  startWindowDragging,
  startWindowDraggingOnBackground,
  WINDOW_RESIZED_EVENT,
} from "../platform/bridge";
import { FrameErrorBoundary } from "./errors";
import { useAnimatedPresence, Toast, wrapTabFocus } from "../kit/index";
import { WaitingScreen } from "./RuntimeGate";
import { SessionRail, type RailAccount } from "./SessionRail";
import { useCoachSessions, ensureIntroSessionOnce } from "./sessions";
import { NEW_SESSION_TITLE } from "./sessionList";
import { maskEmail } from "./sessionList";
import { WindowControls } from "../kit/WindowControls";
import { usePathname, useNavigate, useSearchParams } from "../services/router";
import { useMemberState, notifyMemberStateChanged } from "../services/memberState";
import { useMemberDeepLinks } from "./deepLinks";
import { checkForDesktopUpdate, findChangelogEntry, type ChangelogEntry, type DesktopUpdate } from "../services/updates";
import { ReleaseNotice, UpdatePrompt } from "./UpdatePrompt";
import { getCoachRunActive, setCoachRunActive, useCoachRunActive } from "../services/coachRunActive";
import { logFrontendError } from "../services/frontendLog";
import { readLocal, writeLocal } from "../platform/storage";
import { CoachConversation } from "../coach/CoachConversation";
import { RELEASE_NOTICE_KEY, SPLIT_WIDTH_KEY, ANALYSIS_AUTO_TEACH_EVENT, COACH_SESSION_UPDATED_EVENT } from "../platform/names";
import type { CoachRun } from "../services/responses";

const AnalysisVideoPane = lazy(() => import("../coach/video/AnalysisVideoPane"));

const MIN_SIDE = 380;
const UPDATE_CHECK_DELAY_MS = 4000;
const VIDEO_CLOSE_MS = 340;
export const SITE_CHANGELOG_URL: string = (import.meta.env?.VITE_MZ_SITE_URL || "https://mirelozandit.com") + "/changelog#changelog";

function readSplitWidth(): number | null {
  const n = Number(readLocal(SPLIT_WIDTH_KEY));
  return Number.isFinite(n) && n >= MIN_SIDE ? n : null;
}

const STATUS_KEYS: Record<string, TextKey> = {
  ready: "appshell.status.ready",
  loading: "appshell.status.loading",
  unavailable: "appshell.status.unavailable",
};

interface VideoPane {
  analysisRef: string;
  seq: number;
  timeMs?: number;
}

function useWindowChrome() {
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    const root = document.documentElement;
    const sync = () => {
      isWindowMaximized().then((max) => root.classList.toggle("mz-window-maximized", max));
    };
    sync();
    let unlisten: (() => void) | null = null;
    let live = true;
    listenDesktop(WINDOW_RESIZED_EVENT, sync).then(
      (fn) => (live ? (unlisten = fn) : fn()),
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
      root.classList.remove("mz-window-maximized");
    };
  }, []);
}

export function AppShell({ children }: { children: ReactNode }) {
  const t = useT();
  const pathname = usePathname();
  const search = useSearchParams();
  const navigate = useNavigate();
  const route = routeClass(pathname);
  const onOnboarding = route === "onboarding";
  const onCoach = route === "coach";
  const onSettings = route === "settings";
  useWindowChrome();

  const { resolved, onboardingCompleted } = useStartupSequence(pathname, navigate);

  const [toast, setToast] = useState<{ text: string; seq: number } | null>(null);
  const toastSeq = useRef(0);
  const showToast = useCallback((text: string) => {
    toastSeq.current += 1;
    setToast({ text, seq: toastSeq.current });
  }, []);

  // ---- video pane ----
  const [video, setVideo] = useState<VideoPane | null>(null);
  const [videoClosing, setVideoClosing] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const videoSeq = useRef(0);
  const [splitWidth, setSplitWidth] = useState<number | null>(null);
  const [dragging, setDragging] = useState(false);
  useEffect(() => setSplitWidth(readSplitWidth()), []);
  const openVideo = useCallback((analysisRef: string, timeMs?: number) => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = null;
    setVideoClosing(false);
    videoSeq.current += 1;
    setVideo({ analysisRef, timeMs, seq: videoSeq.current });
  }, []);
  const closeVideo = useCallback(() => {
    setVideoClosing(true);
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setVideo(null);
      setVideoClosing(false);
    }, VIDEO_CLOSE_MS);
  }, []);

  const sessions = useCoachSessions({
    enabled: !onOnboarding,
    pathname,
    search,
    navigate,
    showToast,
    onCurrentChange: () => setVideo((v) => (v ? null : v)),
  });

  // ---- coach status, provider name, member ----
  const [coachStatus, setCoachStatus] = useState<string>("loading");
  const [providerName, setProviderName] = useState<string | null>(null);
  const member = useMemberState(!onOnboarding);
  const isMember = member.me?.member === true;
  useEffect(() => {
    if (onOnboarding) return;
    const controller = new AbortController();
    getDefaultProviderStatus({ signal: controller.signal })
      .then((answer) => setCoachStatus(answer.status ?? "unavailable"))
      .catch((error: unknown) => {
        if (!(error instanceof Error && error.name === "AbortError")) setCoachStatus("unavailable");
      });
    return () => controller.abort();
  }, [onOnboarding]);
  useEffect(() => {
    if (onOnboarding) return;
    let live = true;
    listProviderProfiles()
      .then((answer) => {
        if (!live) return;
        const chosen = answer.profiles.find((p) => p.is_default) ?? answer.profiles[0];
        setProviderName(chosen?.name ?? null);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [onOnboarding, coachStatus, isMember]);

  useMemberDeepLinks({ onRefreshed: notifyMemberStateChanged }, !onOnboarding);

  // ---- update offer and release notice ----
  const [update, setUpdate] = useState<DesktopUpdate | null>(null);
  const [notice, setNotice] = useState<ChangelogEntry | null>(null);
  const [runningVersion, setRunningVersion] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    const timer = setTimeout(() => {
      checkForDesktopUpdate()
        .then((found) => found && setUpdate(found))
        .catch((error: unknown) => logFrontendError("update-check", error instanceof Error ? error.message : String(error)));
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  useEffect(() => {
    if (onOnboarding || !isDesktopRuntime()) return;
    let live = true;
    getAppVersion()
      .then((version) => {
        const entry = findChangelogEntry(version);
        if (!live || !entry) return;
        const seen = readLocal(RELEASE_NOTICE_KEY);
        if (seen !== version) {
          setRunningVersion(version);
          setNotice(entry);
        }
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [onOnboarding]);
  const runActive = useCoachRunActive();

  // ---- intro session ----
  useEffect(() => {
    if (!onCoach || !resolved || !onboardingCompleted) return;
    let live = true;
    ensureIntroSessionOnce().then((outcome) => {
      if (live && outcome?.created) sessions.adopt(outcome.sessionId);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onCoach, resolved, onboardingCompleted]);

  // ---- analysis hand-over ----
  const coachStatusRef = useRef(coachStatus);
  coachStatusRef.current = coachStatus;
  const currentRef = useRef(sessions.current);
  currentRef.current = sessions.current;
  const [softStartRun, setSoftStartRun] = useState<CoachRun | null>(null);
  const [homeLayout, setHomeLayout] = useState(false);
  const [coachMessages, setCoachMessages] = useState<unknown[]>([]);
  // Replaced only when the list differs element by element, so the video pane does not re-render needlessly.
  const onCoachMessagesChange = useCallback((next: unknown[]) => {
    setCoachMessages((prev) => (prev.length === next.length && prev.every((m, i) => m === next[i]) ? prev : next));
  }, []);
  useEffect(() => {
    const onAutoTeach = (event: Event) => {
      const ref = (event as CustomEvent<{ analysis_ref?: unknown }>).detail?.analysis_ref;
      if (typeof ref !== "string" || !/^analysis:[1-9][0-9]*$/.test(ref)) return;
      const storage = window.localStorage;
      if (readAutoTaughtAnalyses(storage).has(ref) || getCoachRunActive()) return;
      markAnalysisAutoTaught(storage, ref);
      if (coachStatusRef.current !== "ready") return;
      createCoachAgentRun({ content: buildAnalysisAutoTeachContent(ref), session_id: currentRef.current ?? null })
        .then((run) => {
          setSoftStartRun(run);
          if (typeof run.session_id === "number") sessions.setCurrent(run.session_id);
          window.dispatchEvent(new Event(COACH_SESSION_UPDATED_EVENT));
        })
        .catch(() => {});
    };
    window.addEventListener(ANALYSIS_AUTO_TEACH_EVENT, onAutoTeach);
    return () => window.removeEventListener(ANALYSIS_AUTO_TEACH_EVENT, onAutoTeach);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- settings overlay presence and focus ----
  const overlay = useAnimatedPresence(onSettings, 160);
  const lastSettings = useRef<ReactNode>(null);
  if (onSettings) lastSettings.current = children;
  const overlayRef = useRef<HTMLElement>(null);
  const mainRef = useRef<HTMLElement>(null);
  // Where Escape on settings returns to: the last address outside settings.
  const returnTo = useRef("/");
  useEffect(() => {
    if (!onSettings) returnTo.current = `${window.location.pathname}${window.location.search}`;
  }, [onSettings, pathname, search]);
  const leaveSettings = useCallback(() => navigate(returnTo.current), [navigate]);
  useEffect(() => {
    if (!onSettings) return;
    const onKey = (event: KeyboardEvent) => {
      // A dialog of the settings page closes itself first.
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing || document.querySelector('[aria-modal="true"]')) return;
      event.preventDefault();
      leaveSettings();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onSettings, leaveSettings]);
  // The overlay covers the whole frame, so Tab cycles inside it instead of falling off the page.
  const onOverlayKeyDown = (event: React.KeyboardEvent<HTMLElement>) => {
    const overlayEl = overlayRef.current;
    if (overlayEl && overlayEl.contains(event.target as Node)) wrapTabFocus(event, overlayEl, true);
  };
  const wasSettings = useRef(onSettings);
  useEffect(() => {
    if (wasSettings.current && !onSettings) {
      const active = document.activeElement as HTMLElement | null;
      if (active && overlayRef.current?.contains(active)) active.blur();
    }
    wasSettings.current = onSettings;
  }, [onSettings]);
  useEffect(() => {
    if (!overlay.present && !onSettings) {
      const frame = requestAnimationFrame(() => {
        if (document.activeElement === document.body) mainRef.current?.focus();
      });
      return () => cancelAnimationFrame(frame);
    }
  }, [overlay.present, onSettings]);

  const frameShown = useRef(false);
  // Onboarding draws its own top bar with the window controls.
  if (onOnboarding) return <FrameErrorBoundary>{children}</FrameErrorBoundary>;

  const startupDone = !onCoach || resolved;
  // Until the product state is known (or given up on) the coach has nothing to show: at start-up the
  // start screen stays up rather than an empty frame; a frame already shown keeps its rail.
  if (!startupDone && !frameShown.current) return <WaitingScreen />;
  frameShown.current = true;
  const current = sessions.current;
  const currentRecord = sessions.sessions.find((s) => s.id === current);
  const title =
    sessions.draft || !currentRecord || typeof currentRecord.title !== "string" || !currentRecord.title || currentRecord.title === NEW_SESSION_TITLE
      ? t("appshell.topbar.newSession")
      : currentRecord.title;

  const statusKey = STATUS_KEYS[coachStatus] ?? "appshell.status.waiting";
  const account: RailAccount =
    isMember || member.me
      ? { kind: "member", email: maskEmail(member.me?.user?.email), status: railStatus(), tone: coachStatus }
      : { kind: "guest", status: railStatus(), tone: coachStatus };
  function railStatus(): string {
    if (!providerName) return t("member.noProvider.short");
    return t(coachStatus === "ready" ? "member.chip.byokConnected" : "member.chip.byok", { provider: providerName });
  }

  const videoOpen = video !== null && !videoClosing;
  const showUpdate = update !== null;
  const showNotice = !showUpdate && notice !== null;

  const onSplitPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    const view = (event.currentTarget.closest(".task3-coach-view") as HTMLElement | null)?.getBoundingClientRect();
    if (!view) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    setDragging(true);
    const widthAt = (x: number) => Math.max(MIN_SIDE, Math.min(view.width - MIN_SIDE, Math.round(view.right - x)));
    const target = event.currentTarget;
    const move = (e: PointerEvent) => setSplitWidth(widthAt(e.clientX));
    const end = (e: PointerEvent, store: boolean) => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      target.removeEventListener("pointercancel", cancel);
      setDragging(false);
      if (store) {
        const w = widthAt(e.clientX);
        setSplitWidth(w);
        writeLocal(SPLIT_WIDTH_KEY, String(w));
      }
    };
    const up = (e: PointerEvent) => end(e, true);
    const cancel = (e: PointerEvent) => end(e, false);
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
    target.addEventListener("pointercancel", cancel);
  };

  return (
    <div className="task3-app">
      <a className="task3-skip-link" href="#main-content">
        {t("appshell.skipLink")}
      </a>
      <div className="task3-wincontrols-global">
        <WindowControls />
      </div>
      <div
        className="task3-workspace"
        data-coach-workspace={onCoach ? "true" : undefined}
        data-page-workspace={!onCoach && !onSettings ? "true" : undefined}
        data-settings-route={onSettings ? "true" : undefined}
        data-session-rail={!onSettings ? "true" : undefined}
      >
        <SessionRail
          className={onSettings ? "task7-session-rail--route-hidden" : undefined}
          sessions={sessions.railSessions}
          currentSessionId={sessions.railCurrent}
          onNewSession={sessions.newSession}
          onSelectSession={sessions.selectSession}
          onHistory={() => navigate("/history")}
          onSettings={() => navigate("/settings")}
          onArchiveSession={sessions.archiveSession}
          onSoftDeleteSession={sessions.deleteSession}
          account={account}
          onAccountClick={() => navigate("/account")}
          accountSelected={route === "account"}
          listLoaded={sessions.loaded}
        />
        <main ref={mainRef} className="task3-route-content" id={onSettings ? undefined : "main-content"} aria-hidden={onSettings ? true : undefined} tabIndex={-1}>
          {startupDone && (
            <div
              className="task3-coach-view"
              hidden={!onCoach}
              data-video-open={videoOpen ? "true" : undefined}
              data-split-dragging={dragging ? "true" : undefined}
              style={splitWidth !== null ? ({ "--task3-conversation-width": `${splitWidth}px` } as React.CSSProperties) : undefined}
            >
              <FrameErrorBoundary>
                {homeLayout ? (
                  <div className="task3-home-drag-band" onMouseDown={startWindowDraggingOnBackground} />
                ) : (
                  <div className="task3-coach-topbar" onMouseDown={(e) => e.button === 0 && e.target === e.currentTarget && startWindowDragging()}>
                    <span className="task3-coach-status-dot" data-state={coachStatus} title={t(statusKey)} aria-label={t(statusKey)} role="img" />
                    <span className="task3-coach-topbar-title">{title}</span>
                    <div className="task3-coach-topbar-slot" id="task3-coach-topbar-slot" />
                  </div>
                )}
                <div className="task3-coach-stage">
                  {video && (
                    <section
                      className="task3-video-pane"
                      data-state={videoClosing ? "closing" : "open"}
                      data-analysis-ref={video.analysisRef}
                      data-jump-seq={video.seq}
                      data-initial-time-ms={video.timeMs}
                      data-coach-messages={coachMessages.length}
                    >
                      <Suspense fallback={null}>
                        <AnalysisVideoPane
                          analysisRef={video.analysisRef}
                          coachMessages={coachMessages}
                          initialTimeMs={video.timeMs}
                          jumpSeq={video.seq}
                          onClose={closeVideo}
                        />
                      </Suspense>
                    </section>
                  )}
                  {video && (
                    <div className="task3-video-split-handle" role="separator" aria-label={t("appshell.splitHandle.ariaLabel")} onPointerDown={onSplitPointerDown} />
                  )}
                  <CoachConversation
                    capability={coachStatus}
                    pathname={pathname}
                    draftSession={sessions.draft}
                    handoverSessionId={sessions.handover}
                    sessionId={current}
                    softStartRun={softStartRun}
                    onEnsureSession={sessions.ensureSession}
                    onActiveRunChange={setCoachRunActive}
                    onCoachMessagesChange={onCoachMessagesChange}
                    onHomeShellChange={setHomeLayout}
                    onOpenVideo={openVideo}
                  />
                </div>
              </FrameErrorBoundary>
            </div>
          )}
          {!onCoach && !onSettings && (
            <div className="task3-page-view" key={pathname}>
              <div className="task3-page-drag-band" onMouseDown={startWindowDraggingOnBackground} />
              <div className="task3-page-body">
                <FrameErrorBoundary>{children}</FrameErrorBoundary>
              </div>
            </div>
          )}
        </main>
        {(onSettings || overlay.present) && (
          <main
            ref={overlayRef}
            className="task3-route-content"
            data-settings-page="true"
            data-state={onSettings ? overlay.state : "closed"}
            id={onSettings ? "main-content" : undefined}
            tabIndex={-1}
            onKeyDown={onOverlayKeyDown}
          >
            <div className="task3-page-drag-band" onMouseDown={startWindowDraggingOnBackground} />
            <div className="task3-page-body">
              <FrameErrorBoundary>{onSettings ? children : lastSettings.current}</FrameErrorBoundary>
            </div>
          </main>
        )}
      </div>
      {showUpdate && <UpdatePrompt update={update} blocked={runActive} onDismiss={() => setUpdate(null)} />}
      {showNotice && notice && (
        <ReleaseNotice
          entry={notice}
          onDismiss={() => {
            if (runningVersion) writeLocal(RELEASE_NOTICE_KEY, runningVersion);
            setNotice(null);
          }}
          onOpenFullLog={() => {
            openExternalUrl(SITE_CHANGELOG_URL).catch(() => {});
          }}
        />
      )}
      {toast && (
        <Toast key={toast.seq} onClose={() => setToast((cur) => (cur && cur.seq === toast.seq ? null : cur))}>
          {toast.text}
        </Toast>
      )}
    </div>
  );
}
