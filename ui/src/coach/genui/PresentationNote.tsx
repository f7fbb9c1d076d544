// What both the presentation and the lazily loaded renderer show and log for a segment.
import { useEffect, useRef } from "react";
import { useT } from "../../services/i18n";
import { logFrontendError } from "../../services/frontendLog";
import { noteKey, type CoachUiActionRecord, type DiagnosticContext, type GenerationStatus, type OpenUiSegment, type SegmentVerdict } from "./presentation";

export const PRESENTATION_LOG_SOURCE = "openui.presentation";

/** Logs a diagnostic record whenever it differs from the last one logged here. */
export function useDiagnosticLog(record: Record<string, unknown> | null): void {
  const last = useRef<string | null>(null);
  const text = record ? JSON.stringify(record) : null;
  useEffect(() => {
    if (text === null || text === last.current) return;
    last.current = text;
    logFrontendError(PRESENTATION_LOG_SOURCE, text);
  }, [text]);
}

export function PresentationNote({ verdict, generation }: { verdict: SegmentVerdict; generation: GenerationStatus }) {
  const t = useT();
  return (
    <div role="note" className="coach-presentation__note" data-cause={verdict.cause ?? verdict.state} data-state={verdict.state}>
      {t(noteKey(verdict, generation))}
    </div>
  );
}

export interface GeneratedUiSegmentProps {
  segment: OpenUiSegment;
  generationStatus: GenerationStatus;
  messageId: unknown;
  diagnostic: DiagnosticContext;
  actionsDisabled: boolean;
  onToAssistant?: (action: CoachUiActionRecord) => void;
}
