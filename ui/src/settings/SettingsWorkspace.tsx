// The settings workspace: section navigation, the shared load with its snapshot, the page-level
// confirmation and toast, and one visible section at a time (all of them stay mounted).
import { useCallback, useEffect, useRef, useState } from "react";
import {
  getCalibrationProfile,
  getCaptureStatus,
  getProviderCatalog,
  getStorage,
  listIncompleteCaptures,
  listKovaakRuns,
  listProviderProfiles,
} from "../services/api";
import { useT } from "../services/i18n";
import { isDesktopRuntime, startWindowDraggingOnBackground } from "../platform/bridge";
import { Button, Dialog, ErrorState, IconButton, IconChevronLeft, Notice, Toast } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import { useLocationHash, useNavigate } from "../services/router";
import { CaptureSection, PerformanceSection, useCapturePolls } from "./CaptureSection";
import { EMPTY_DATA, readSnapshot, writeSnapshot, type ConfirmRequest, type Json, type SettingsData, type SettingsFrame } from "./frame";
import { GeneralSection } from "./GeneralSection";
import { KnowledgeSection } from "./KnowledgeSection";
import { KovaakSection } from "./KovaakSection";
import { ProviderSection } from "./ProviderSection";
import { SECTIONS, sectionForHash, type SectionId } from "./rules";
import { StorageSection } from "./StorageSection";
import "./settings.css";

const CAPTURE_STATUS_WAIT_MS = 3000;

function withTimeout<T>(request: Promise<T>, ms: number): Promise<T | null> {
  return Promise.race([request, new Promise<null>((resolve) => setTimeout(() => resolve(null), ms))]);
}

function BackButton() {
  const t = useT();
  const navigate = useNavigate();
  return (
    <IconButton label={t("settings.exit.label")} title={t("history.page.backToCoach")} className="settings-back" onClick={() => navigate("/")}>
      <IconChevronLeft />
    </IconButton>
  );
}

export function SettingsWorkspace() {
  const t = useT();
  const hash = useLocationHash();
  const [section, setSection] = useState<SectionId>(() => sectionForHash(hash));
  useEffect(() => setSection(sectionForHash(hash)), [hash]);

  const [data, setData] = useState<SettingsData>(EMPTY_DATA);
  const [loading, setLoading] = useState(true);
  const [partial, setPartial] = useState(false);
  const [toast, setToast] = useState<{ text: string; seq: number } | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [confirmBusy, setConfirmBusy] = useState(false);
  const live = useRef(true);
  const contentRef = useRef<HTMLDivElement>(null);
  // A section chosen in the navigation takes the focus to its heading once it is shown: Tab goes on
  // into the section from there, and a key pressed again on the entry (Enter, Space, an arrow)
  // reaches no control of the section.
  const [focusRequest, setFocusRequest] = useState<{ id: SectionId } | null>(null);
  const toastSeq = useRef(0);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const notify = useCallback((text: string) => {
    toastSeq.current += 1;
    setToast({ text, seq: toastSeq.current });
  }, []);

  const fullLoad = useCallback(async () => {
    const desktop = isDesktopRuntime();
    if (desktop) {
      Promise.all([getStorage(), listIncompleteCaptures()])
        .then(([usage, incomplete]) => {
          const items = incomplete.items;
          const held = readSnapshot();
          if (held) writeSnapshot({ ...held, storageUsage: usage, incomplete: items });
          if (live.current) setData((d) => ({ ...d, storageUsage: usage, incomplete: items }));
        })
        .catch(() => {});
    }
    const [profiles, catalog, calibration, captureStatus, runs] = await Promise.all([
      listProviderProfiles(),
      getProviderCatalog().catch(() => null),
      getCalibrationProfile(),
      desktop ? withTimeout(getCaptureStatus(), CAPTURE_STATUS_WAIT_MS) : Promise.resolve(null),
      desktop ? listKovaakRuns() : Promise.resolve({ runs: [] }),
    ]);
    const held = readSnapshot();
    const loaded: SettingsData = {
      profiles: profiles.profiles,
      catalog,
      calibration,
      captureStatus,
      runs: runs.runs,
      storageUsage: held?.storageUsage ?? null,
      incomplete: held?.incomplete ?? [],
    };
    writeSnapshot(loaded);
    if (!live.current) return;
    setData((d) => ({ ...loaded, storageUsage: d.storageUsage ?? loaded.storageUsage, incomplete: d.storageUsage ? d.incomplete : loaded.incomplete }));
    setPartial(catalog === null);
  }, []);

  const refresh = useCallback(
    async (force: boolean) => {
      const held = force ? null : readSnapshot();
      if (held) {
        setData(held);
        setPartial(held.catalog === null);
        setLoading(false);
        fullLoad().catch(() => live.current && setPartial(true));
        return;
      }
      try {
        await fullLoad();
      } catch {
        if (live.current) setPartial(true);
      } finally {
        if (live.current) setLoading(false);
      }
    },
    [fullLoad],
  );

  useEffect(() => {
    void refresh(false);
  }, [refresh]);

  useEffect(() => {
    if (!focusRequest) return;
    document.getElementById(`${focusRequest.id}-heading`)?.focus({ preventScroll: true });
  }, [focusRequest]);

  const ask = useCallback((title: string, impact: string, action: () => Promise<void>) => setConfirm({ title, impact, action }), []);
  const polls = useCapturePolls(data.captureStatus);

  const runConfirm = async () => {
    if (!confirm || confirmBusy) return;
    setConfirmBusy(true);
    try {
      await confirm.action();
      setConfirm(null);
      void refresh(true);
    } catch {
      notify(t("settings.feedback.opIncomplete"));
    } finally {
      setConfirmBusy(false);
    }
  };

  const frame: SettingsFrame = {
    ...data,
    captureStatus: polls.captureStatus,
    windowCaptureStatus: polls.windowCaptureStatus,
    telemetry: polls.telemetry,
    loading,
    notify,
    ask,
    refresh,
  };

  const toastView = toast && (
    <Toast key={toast.seq} onClose={() => setToast((cur) => (cur && cur.seq === toast.seq ? null : cur))}>
      {toast.text}
    </Toast>
  );

  if (partial && data.catalog === null && data.profiles.length === 0 && !loading) {
    return (
      <div className="settings-page" data-page="settings" data-state="error">
        <header className="settings-error-header" onMouseDown={startWindowDraggingOnBackground}>
          <BackButton />
          <h1 className="settings-title">{t("settings.page.title")}</h1>
        </header>
        <ErrorState title={t("settings.error.title")}>
          <Button variant="secondary" onClick={() => void refresh(true)}>
            {t("common.retry")}
          </Button>
        </ErrorState>
        {toastView}
      </div>
    );
  }

  const choose = (id: SectionId) => {
    setSection(id);
    setFocusRequest({ id });
    contentRef.current?.scrollTo?.({ top: 0 });
  };

  return (
    <div className="settings-page" data-page="settings">
      <aside className="settings-nav-column">
        <div className="settings-title-row" onMouseDown={startWindowDraggingOnBackground}>
          <BackButton />
          <h1 className="settings-title">{t("settings.page.title")}</h1>
        </div>
        <nav aria-label={t("settings.page.navLabel")} className="settings-nav">
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              className="settings-nav__item"
              aria-current={section === s.id ? "page" : undefined}
              data-section={s.id}
              onClick={() => choose(s.id)}
            >
              {t(s.label)}
            </button>
          ))}
        </nav>
      </aside>
      <div className="settings-content" ref={contentRef}>
        <div className="settings-top-band" onMouseDown={startWindowDraggingOnBackground} />
        <div className="settings-content__inner">
          {partial && (
            <Notice tone="warning" title={t("settings.notice.partialRefreshTitle")} className="settings-partial-notice">
              {t("settings.notice.partialRefreshBody")}
            </Notice>
          )}
          {SECTIONS.map((s) => (
            <section key={s.id} id={s.id} className="settings-section" hidden={section !== s.id} aria-labelledby={`${s.id}-heading`}>
              <header className="settings-section__header">
                <h2 id={`${s.id}-heading`} className="settings-section__title" tabIndex={-1}>
                  {t(s.label)}
                </h2>
                <p className="settings-section__note">{t(s.note)}</p>
              </header>
              {s.id === "general" && <GeneralSection frame={frame} />}
              {s.id === "llm-provider" && <ProviderSection frame={frame} />}
              {s.id === "knowledge" && <KnowledgeSection frame={frame} />}
              {s.id === "capture" && <CaptureSection frame={frame} polls={polls} />}
              {s.id === "performance" && <PerformanceSection frame={frame} />}
              {s.id === "kovaak" && <KovaakSection />}
              {s.id === "storage" && <StorageSection frame={frame} />}
            </section>
          ))}
        </div>
      </div>
      <Dialog
        open={confirm !== null}
        onClose={() => !confirmBusy && setConfirm(null)}
        title={confirm?.title || t("settings.dialog.confirmTitle")}
        className="settings-confirm"
        footer={
          <>
            <Button variant="ghost" disabled={confirmBusy} onClick={() => setConfirm(null)}>
              {t("settings.dialog.cancel")}
            </Button>
            <BusyButton variant="danger" busy={confirmBusy} onClick={() => void runConfirm()}>
              {t("settings.dialog.confirm")}
            </BusyButton>
          </>
        }
      >
        <p className="settings-confirm__impact">{confirm?.impact}</p>
      </Dialog>
      {toastView}
    </div>
  );
}
