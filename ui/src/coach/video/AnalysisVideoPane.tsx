// One analysis beside the conversation: reads it, keeps the few facts the player needs, hosts the player.
import { useEffect, useMemo, useRef, useState } from "react";
import { getSession } from "../../services/api";
import { presentAnalysisWorkspace, type AnalysisView } from "./analysisView";
import { useT } from "../../services/i18n";
import { Button, ErrorState, IconButton, Loading } from "../../kit/index";
import { AnalysisVideoPlayer, type JumpTarget } from "./AnalysisVideoPlayer";
import "./video.css";
import { ANALYSIS_AUTO_TEACH_EVENT } from "../../platform/names";

export interface AnalysisVideoPaneProps {
  analysisRef: string;
  /** Texts of the assistant's messages, oldest first; anything else is ignored. */
  coachMessages?: readonly unknown[];
  initialTimeMs?: number;
  jumpSeq?: number;
  onClose: () => void;
}

// Shared by every opening for the life of the page; a finished analysis is dropped so it is read afresh.
const presentations = new Map<number, AnalysisView>();
const runIds = new Map<number, number | null>();

export function parseAnalysisRef(ref: unknown): number | undefined {
  if (typeof ref !== "string") return undefined;
  const m = /^analysis:([1-9][0-9]*)$/.exec(ref);
  if (!m) return undefined;
  const id = Number(m[1]);
  return Number.isSafeInteger(id) ? id : undefined;
}

export function dropCachedAnalysis(ref: unknown): void {
  const id = parseAnalysisRef(ref);
  if (id === undefined) return;
  presentations.delete(id);
  runIds.delete(id);
}

if (typeof window !== "undefined") {
  window.addEventListener(ANALYSIS_AUTO_TEACH_EVENT, (event) => {
    dropCachedAnalysis((event as CustomEvent<{ analysis_ref?: unknown }>).detail?.analysis_ref);
  });
}

const NO_MESSAGES: readonly unknown[] = [];

export function AnalysisVideoPane({ analysisRef, coachMessages = NO_MESSAGES, initialTimeMs, jumpSeq = 0, onClose }: AnalysisVideoPaneProps) {
  const t = useT();
  const [presentation, setPresentation] = useState<AnalysisView | null>(null);
  const [runId, setRunId] = useState<number | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [currentMs, setCurrentMs] = useState(initialTimeMs ?? 0);
  const [jump, setJump] = useState<JumpTarget | null>(null);
  const [retry, setRetry] = useState(0);
  const lastSeq = useRef(0);
  const messageTexts = useMemo(() => coachMessages.filter((m): m is string => typeof m === "string"), [coachMessages]);

  useEffect(() => {
    setCurrentMs(initialTimeMs ?? 0);
    lastSeq.current = Math.max(lastSeq.current + 1, jumpSeq);
    setJump(initialTimeMs !== undefined ? { seq: lastSeq.current, ms: initialTimeMs } : null);

    const id = parseAnalysisRef(analysisRef);
    if (id === undefined) {
      setPresentation(null);
      setRunId(null);
      setFailed(true);
      setLoading(false);
      return;
    }
    setLoading(true);
    setFailed(false);
    const cached = presentations.get(id);
    if (cached) {
      setPresentation(cached);
      setRunId(runIds.get(id) ?? null);
      setLoading(false);
      return;
    }
    const abort = new AbortController();
    getSession(id, { signal: abort.signal })
      .then((answer) => {
        const view = presentAnalysisWorkspace(answer);
        if (!view) throw new Error("analysis record cannot be shown");
        if (abort.signal.aborted) return;
        const run = answer.kovaak_run_id;
        presentations.set(id, view);
        runIds.set(id, run);
        setPresentation(view);
        setRunId(run);
      })
      .catch(() => {
        if (abort.signal.aborted) return;
        setPresentation(null);
        setRunId(null);
        setFailed(true);
      })
      .finally(() => {
        if (!abort.signal.aborted) setLoading(false);
      });
    return () => abort.abort();
  }, [analysisRef, initialTimeMs, jumpSeq, retry]);

  const title = presentation ? presentation.scenario : t("coach.video.fallbackTitle");
  const suffix = runId !== null ? t("coach.discussion.runSuffix", { runId }) : "";
  const analysisId = parseAnalysisRef(analysisRef);

  return (
    <section className="mzv-pane" aria-label={t("coach.video.paneLabel")}>
      <header className="mzv-pane__header">
        <div className="mzv-pane__heading">
          <span className="mzv-pane__eyebrow">{t("coach.video.eyebrow")}</span>
          <h2 className="mzv-pane__title" title={title + suffix}>
            {title + suffix}
          </h2>
        </div>
        <IconButton className="mzv-pane__close" label={t("coach.video.close")} title={t("coach.video.close")} onClick={onClose}>
          <span aria-hidden="true">×</span>
        </IconButton>
      </header>
      <div className="mzv-pane__body">
        {loading && <Loading>{t("coach.video.loading")}</Loading>}
        {failed && !loading && (
          <ErrorState title={t("coach.video.unavailableTitle")}>
            <Button variant="secondary" onClick={() => setRetry((n) => n + 1)}>
              {t("common.retry")}
            </Button>
          </ErrorState>
        )}
        {presentation && !loading && analysisId !== undefined && (
          <AnalysisVideoPlayer
            analysisId={analysisId}
            coachMessages={messageTexts}
            currentMs={currentMs}
            jumpTarget={jump}
            onCurrentMsChange={setCurrentMs}
            presentation={presentation}
          />
        )}
      </div>
    </section>
  );
}

export default AnalysisVideoPane;
