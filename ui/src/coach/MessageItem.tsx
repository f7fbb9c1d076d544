// One message of the conversation: a user bubble (with its quotes) or a coach reply with its notes.
import { memo } from "react";
import type { CoachUiAction } from "../services/api";
import { useT } from "../services/i18n";
import { logFrontendError } from "../services/frontendLog";
import { Button } from "../kit/index";
import { CoachReply, type GenerationStatus } from "./CoachReply";
import { guardReply, splitUserMessage, type GuardResult, type Message } from "./conversation/message";
import { isValidPresentation } from "./run/presentation";

const loggedCorrupted = new Set<number>();

/** The display guard's verdict; each corrupted reply is logged once per page life. */
export function checkReply(message: Message): GuardResult {
  const result = guardReply(message.content);
  if (result.corrupted && !loggedCorrupted.has(message.id)) {
    loggedCorrupted.add(message.id);
    logFrontendError("coach-display-guard", `message=${message.id} maxRun=${result.maxRun} density=${result.density.toFixed(4)} len=${result.length}`);
  }
  return result;
}

export function UserMessage({ message }: { message: Message }) {
  const t = useT();
  const { quotes, text } = splitUserMessage(message.content);
  return (
    <div className="task6-entry" data-role="user">
      <article className="task6-message" data-role="user">
        {quotes.map((q, i) => (
          <div key={i} className="task6-quote-block" aria-readonly="true">
            <span className="task6-quote-block__header">{t("coach.quote.header")}</span>
            <p dir="auto">{q}</p>
          </div>
        ))}
        {text && (
          <p className="task6-message__text" dir="auto">
            {text}
          </p>
        )}
      </article>
    </div>
  );
}

export interface AssistantMessageProps {
  message: Message;
  conversationId: number | null;
  analysisRef: string | null;
  onOpenVideo: (analysisRef: string, timeMs: number) => void;
  onToAssistant: (action: CoachUiAction) => void;
  actionsDisabled: boolean;
  /** Set on the last message when a user message precedes it: "Ask again" sends that message again. */
  askAgain?: () => void;
  askAgainDisabled: boolean;
}

export const AssistantMessage = memo(function AssistantMessage(props: AssistantMessageProps) {
  const t = useT();
  const { message } = props;
  const corrupted = checkReply(message).corrupted;
  const status: GenerationStatus = message.interrupted ? "interrupted" : message.stopped ? "stopped" : "completed";
  const note = message.interrupted ? "coach.message.interrupted" : corrupted ? "coach.message.corrupted" : message.stopped ? "coach.message.stopped" : null;
  const offerAskAgain = (message.interrupted || corrupted) && props.askAgain;
  return (
    <div className="task6-entry" data-role="assistant">
      <article className="task6-message" data-role="assistant">
        <CoachReply
          presentation={isValidPresentation(message.presentation) ? message.presentation : null}
          text={message.content}
          messageId={message.id}
          conversationId={props.conversationId}
          runId={null}
          generationStatus={status}
          analysisRef={props.analysisRef}
          onOpenVideo={props.onOpenVideo}
          onToAssistant={props.onToAssistant}
          actionsDisabled={props.actionsDisabled}
        />
      </article>
      {note && (
        <div className="task6-message-notes">
          <span className="task6-note">{t(note)}</span>
          {offerAskAgain && (
            <Button size="compact" variant="ghost" disabled={props.askAgainDisabled} onClick={props.askAgain}>
              {t("coach.message.interruptedRetry")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
});
