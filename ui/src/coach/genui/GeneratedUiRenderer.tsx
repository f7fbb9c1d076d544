// The generated-UI renderer with the coach component library; its own chunk, loaded on first use.
import "./zodConfig";
import { Component, useCallback, useEffect, useState, type ErrorInfo, type ReactNode } from "react";
import { Renderer, type ActionEvent, type OpenUIError, type ParseResult } from "@openuidev/react-lang";
import { ThemeProvider } from "@openuidev/react-ui";
import "@openuidev/react-ui/layered/styles/index.css";
import "katex/dist/katex.min.css";
import { useTheme } from "../../kit/theme";
import { ActionsEnabled, coachLibrary } from "./library";
import { PresentationNote, useDiagnosticLog, type GeneratedUiSegmentProps } from "./PresentationNote";
import { buildDiagnostic, decideSegmentState, toAssistantAction, type ErrorLike, type ParseSummary } from "./presentation";

class RenderBoundary extends Component<{ onCrash: () => void; fallback: ReactNode; children: ReactNode }, { crashed: boolean }> {
  state = { crashed: false };
  static getDerivedStateFromError() {
    return { crashed: true };
  }
  componentDidCatch(_error: unknown, _info: ErrorInfo) {
    this.props.onCrash();
  }
  render() {
    return this.state.crashed ? this.props.fallback : this.props.children;
  }
}

function summarize(result: ParseResult | null): ParseSummary | null {
  if (!result) return null;
  return {
    hasRoot: result.root !== null,
    statementCount: result.meta?.statementCount ?? 0,
    hasQueryOrMutation: (result.queryStatements?.length ?? 0) > 0 || (result.mutationStatements?.length ?? 0) > 0,
    errors: (result.meta?.errors ?? []) as ErrorLike[],
  };
}

/** Keeps a click inside generated UI from ever navigating the window. */
function stopNavigation(event: React.MouseEvent) {
  const target = event.target as Element | null;
  if (target?.closest?.("a[href], area[href]")) event.preventDefault();
}

export default function GeneratedUiRenderer({ segment, generationStatus, messageId, diagnostic, actionsDisabled, onToAssistant }: GeneratedUiSegmentProps) {
  const { resolvedTheme } = useTheme();
  const source = segment.source;
  const streaming = generationStatus === "streaming";
  const [parsed, setParsed] = useState<{ streaming: boolean; source: string; summary: ParseSummary | null } | null>(null);
  const [renderErrors, setRenderErrors] = useState<{ source: string; errors: ErrorLike[] } | null>(null);
  const [threwFor, setThrewFor] = useState<string | null>(null);

  const parse = parsed && parsed.source === source && parsed.streaming === streaming ? parsed.summary : null;
  const errors = renderErrors && renderErrors.source === source ? renderErrors.errors : [];
  const threw = threwFor === source;
  const verdict = decideSegmentState({ segment, generation: generationStatus, parse, renderErrors: errors, rendererThrew: threw });

  useDiagnosticLog(
    verdict.state === "rendering"
      ? null
      : buildDiagnostic({
          context: diagnostic,
          verdict,
          libraryId: segment.library_id,
          libraryVersion: segment.library_version,
          source,
          parse,
          errors: [...(parse?.errors ?? []), ...errors],
        }),
  );

  const actionsOn = !actionsDisabled && !threw && !!onToAssistant && generationStatus === "completed" && verdict.state === "ready";
  const onAction = useCallback(
    (event: ActionEvent) => {
      if (!actionsOn || event.type !== "continue_conversation") return;
      const record = toAssistantAction(event.humanFriendlyMessage, messageId, segment.id);
      if (record) onToAssistant?.(record);
    },
    [actionsOn, messageId, segment.id, onToAssistant],
  );
  const onParseResult = useCallback((result: ParseResult | null) => setParsed({ streaming, source, summary: summarize(result) }), [streaming, source]);
  const onError = useCallback(
    (list: OpenUIError[]) => {
      const kept = list.filter((e) => e.source === "runtime" || e.code === "render-error" || e.code === "runtime-error") as ErrorLike[];
      setRenderErrors({ source, errors: kept });
    },
    [source],
  );
  useEffect(() => setThrewFor((cur) => (cur === source ? cur : null)), [source]);

  const note = <PresentationNote verdict={verdict} generation={generationStatus} />;
  if (verdict.state === "failed") return note;
  return (
    <div className="coach-genui" data-state={verdict.state} onClickCapture={stopNavigation}>
      <ActionsEnabled.Provider value={actionsOn}>
        <ThemeProvider mode={resolvedTheme === "dark" ? "dark" : "light"}>
          <RenderBoundary key={source} onCrash={() => setThrewFor(source)} fallback={null}>
            <Renderer
              response={source}
              library={coachLibrary}
              isStreaming={streaming}
              onAction={onAction}
              onError={onError}
              onParseResult={onParseResult}
              publishObservability={false}
            />
          </RenderBoundary>
        </ThemeProvider>
      </ActionsEnabled.Provider>
      {verdict.state === "degraded" && note}
    </div>
  );
}
