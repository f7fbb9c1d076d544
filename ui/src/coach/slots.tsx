// The places where the discussion bar, the training chip, composer references and the model picker plug
// into the conversation. Each gets the whole conversation model (useConversation) and draws nothing until
// its part is built.
import type { KeyboardEvent, ReactNode } from "react";
import type { Conversation } from "./conversation/useConversation";

export interface SlotProps {
  conversation: Conversation;
}

/** The floating bar above the conversation (current training chip); not on the home screen. */
export function FloatingBar(_: SlotProps): ReactNode {
  return null;
}

/** The discussion bar, placed into the frame's top-bar slot (#task3-coach-topbar-slot); not on the home. */
export function DiscussionBar(_: SlotProps): ReactNode {
  return null;
}

/** Reference chips and the @ menu, above the composer's text area. */
export function ComposerReferences(_: SlotProps): ReactNode {
  return null;
}

/** The model and reasoning-effort picker, beside the send button. */
export function ComposerCorner(_: SlotProps): ReactNode {
  return null;
}

export interface ComposerMenu {
  /** Keys the @ menu takes while it is open; true when it used the key. */
  onMenuKey?: (event: KeyboardEvent<HTMLTextAreaElement>) => boolean;
  /** Label of a reference token among the current candidates. */
  labelFor?: (token: string) => string | undefined;
}

export function useComposerMenu(_: Conversation): ComposerMenu {
  return {};
}
