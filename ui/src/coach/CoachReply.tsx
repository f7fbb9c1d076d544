// The body of one coach reply. The conversation hands every reply (stored or streaming) to this slot with
// what the reply's generated UI and its analysis pairing need; until generated UI is drawn here the slot
// shows the reply's text parts with the restricted rich text.
import type { ReactNode } from "react";
import type { CoachUiAction } from "../services/api";
import { RichText } from "./richtext/RichText";
import { isValidPresentation } from "./run/presentation";

export type GenerationStatus = "streaming" | "completed" | "stopped" | "interrupted" | "failed";

export interface CoachReplyProps {
  presentation: unknown;
  text: string;
  messageId: number | string;
  conversationId: number | null;
  runId: string | null;
  generationStatus: GenerationStatus;
  /** The analysis this reply is about (time chips open its video). */
  analysisRef: string | null;
  onOpenVideo: (analysisRef: string, timeMs: number) => void;
  /** Sends a button press inside generated UI as a new message. */
  onToAssistant: (action: CoachUiAction) => void;
  actionsDisabled: boolean;
  /** Appended after the last text (the streaming cursor). */
  tail?: ReactNode;
}

export function CoachReply({ presentation, text, analysisRef, onOpenVideo, tail }: CoachReplyProps) {
  const parts = isValidPresentation(presentation)
    ? presentation.segments.filter((s) => s.kind === "text").map((s) => String(s.text))
    : [text];
  return (
    <div className="coach-presentation">
      {parts.map((part, i) => (
        <RichText key={i} text={part} analysisRef={analysisRef} onOpenVideo={onOpenVideo} tail={i === parts.length - 1 ? tail : undefined} />
      ))}
    </div>
  );
}
