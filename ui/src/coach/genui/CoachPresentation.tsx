// Draws a coach reply segment by segment: text through our rich text, the first generated-UI block through
// the generated-UI renderer (loaded on first use), notes wherever a segment cannot be shown in full.
import { lazy, Suspense, useEffect, useMemo, useRef, type ReactNode } from "react";
import { PresentationNote, useDiagnosticLog, type GeneratedUiSegmentProps } from "./PresentationNote";
import { RichText } from "../richtext/RichText";
import {
  buildDiagnostic,
  effectiveGenerationStatus,
  hasLeakedCode,
  isStale,
  isValidPresentation,
  precheckSegment,
  presentationFromText,
  type CoachUiActionRecord,
  type DiagnosticContext,
  type GenerationStatus,
  type Presentation,
  type SegmentVerdict,
} from "./presentation";
import "./genui.css";

const GeneratedUiRenderer = lazy(() => import("./GeneratedUiRenderer"));

/** A note standing in for a segment that is not drawn, logged like a drawn segment. */
function StandInNote({
  verdict,
  context,
  segment,
}: {
  verdict: SegmentVerdict;
  context: DiagnosticContext;
  segment: { source: string; library_id: string; library_version: string };
}) {
  useDiagnosticLog(
    buildDiagnostic({ context, verdict, libraryId: segment.library_id, libraryVersion: segment.library_version, source: segment.source, parse: null, errors: [] }),
  );
  return <PresentationNote verdict={verdict} generation={context.generationStatus} />;
}

export function GeneratedUiSegment(props: GeneratedUiSegmentProps) {
  const refused = precheckSegment(props.segment);
  if (refused) return <StandInNote verdict={refused} context={props.diagnostic} segment={props.segment} />;
  return (
    <Suspense fallback={<div className="coach-genui" data-state="rendering" />}>
      <GeneratedUiRenderer {...props} />
    </Suspense>
  );
}

export interface CoachPresentationProps {
  presentation?: unknown;
  text: string;
  messageId: unknown;
  conversationId: unknown;
  runId: unknown;
  generationStatus?: GenerationStatus;
  analysisRef?: string | null;
  onOpenVideo?: (analysisRef: string, timeMs: number) => void;
  onToAssistant?: (action: CoachUiActionRecord) => void;
  actionsDisabled?: boolean;
  tail?: ReactNode;
}

export function CoachPresentation({
  presentation,
  text,
  messageId,
  conversationId,
  runId,
  generationStatus,
  analysisRef,
  onOpenVideo,
  onToAssistant,
  actionsDisabled = false,
  tail,
}: CoachPresentationProps) {
  // A newer presentation of this reply seen before is kept over an older one given later.
  const previous = useRef<Presentation | null>(null);
  const chosen = useMemo(() => {
    if (isValidPresentation(presentation)) return isStale(presentation, previous.current) ? previous.current! : presentation;
    return presentationFromText(text, messageId, runId, generationStatus);
  }, [presentation, text, messageId, runId, generationStatus]);
  useEffect(() => {
    if (isValidPresentation(presentation)) previous.current = chosen;
  }, [presentation, chosen]);

  const generation = effectiveGenerationStatus(generationStatus, chosen);
  const segments = chosen.segments;
  const firstUi = segments.findIndex((s) => s.kind === "openui");
  const contextFor = (segmentId: string): DiagnosticContext => ({
    conversationId,
    messageId: chosen.message_id ?? messageId,
    runId: chosen.run_id ?? runId,
    segmentId,
    revision: chosen.revision,
    generationStatus: generation,
  });
  const actionMessageId = chosen.message_id ?? messageId ?? runId;

  return (
    <div className="coach-presentation">
      {segments.map((segment, index) => {
        const last = index === segments.length - 1;
        if (segment.kind === "text") {
          if (hasLeakedCode(segment.text)) {
            const verdict: SegmentVerdict = { state: "failed", cause: chosen.cause === "budget_exceeded" ? "budget_exceeded" : "parse_error" };
            return (
              <StandInNote
                key={segment.id}
                verdict={verdict}
                context={contextFor(segment.id)}
                segment={{ source: segment.text, library_id: "", library_version: "" }}
              />
            );
          }
          return <RichText key={segment.id} text={segment.text} analysisRef={analysisRef} onOpenVideo={onOpenVideo} tail={last ? tail : undefined} />;
        }
        const drawn =
          index === firstUi ? (
            <GeneratedUiSegment
              segment={segment}
              generationStatus={generation}
              messageId={actionMessageId}
              diagnostic={contextFor(segment.id)}
              actionsDisabled={actionsDisabled}
              onToAssistant={onToAssistant}
            />
          ) : (
            <StandInNote verdict={{ state: "failed", cause: "budget_exceeded" }} context={contextFor(segment.id)} segment={segment} />
          );
        return (
          <div key={segment.id} className="coach-presentation__segment">
            {drawn}
            {last && tail}
          </div>
        );
      })}
    </div>
  );
}
