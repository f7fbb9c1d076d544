// What the frame hands the conversation, and the records its parts pass between them.
import type { CoachUiAction } from "../../services/api";
import type { CoachRun } from "../../services/responses";

export interface ConversationInputs {
  capability: string;
  pathname: string;
  draftSession: boolean;
  handoverSessionId: number | undefined;
  sessionId: number | undefined;
  softStartRun: CoachRun | null;
  onEnsureSession: () => Promise<number | undefined>;
  onActiveRunChange: (active: boolean) => void;
  onCoachMessagesChange: (messages: unknown[]) => void;
  onHomeShellChange: (home: boolean) => void;
  /** Opens the analysis video pane; without a time the video shows its start. */
  onOpenVideo: (analysisRef: string, timeMs?: number) => void;
}

export interface RefChip {
  token: string;
  label: string;
}

export interface QueueItem {
  id: number;
  text: string;
  refs?: string[];
}

export interface SendOptions {
  refs?: string[];
  force?: boolean;
  uiAction?: CoachUiAction;
}
