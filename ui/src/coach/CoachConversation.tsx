// Placeholder for the coach conversation; the frame already hands it every input it will use.
import { useT } from "../services/i18n";

export interface CoachConversationProps {
  capability: string;
  pathname: string;
  draftSession: boolean;
  handoverSessionId: number | undefined;
  sessionId: number | undefined;
  softStartRun: Record<string, unknown> | null;
  onEnsureSession: () => Promise<number | undefined>;
  onActiveRunChange: (active: boolean) => void;
  onCoachMessagesChange: (messages: unknown[]) => void;
  onHomeShellChange: (home: boolean) => void;
  onOpenVideo: (analysisRef: string, timeMs: number) => void;
}

export function CoachConversation(props: CoachConversationProps) {
  const t = useT();
  return (
    <section className="task3-conversation" data-session-id={props.sessionId ?? ""} data-draft={props.draftSession ? "true" : undefined} aria-label={t("coach.rail.regionLabel")}>
      <p className="task3-conversation__placeholder">{props.sessionId !== undefined ? `#${props.sessionId}` : t("appshell.topbar.newSession")}</p>
    </section>
  );
}
