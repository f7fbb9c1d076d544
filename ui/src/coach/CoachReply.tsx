// The body of one coach reply. The conversation hands every reply (stored or streaming) to this slot with
// what the reply's generated UI and its analysis pairing need; genui/CoachPresentation draws it segment by
// segment.
import type { ReactNode } from "react";
import type { CoachUiAction } from "../services/api";
import { CoachPresentation } from "./genui/CoachPresentation";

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

export function CoachReply(props: CoachReplyProps) {
  return <CoachPresentation {...props} />;
}
