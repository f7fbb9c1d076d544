// The coach conversation: the home of an empty conversation, the scrolling list of messages with the
// live run, and the composer. The model lives in conversation/useConversation.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { computeAnalysisEtaSeconds } from "./analysisEta";
import { isCoachRoute } from "../services/routes";
import { useT } from "../services/i18n";
import { prefersReducedMotion, Toast } from "../kit/index";
import { CoachHome, HomeChips } from "./CoachHome";
import { CoachReply, type GenerationStatus } from "./CoachReply";
import { Composer, type ComposerHandle } from "./Composer";
import { CapabilityState, SessionReadFailed } from "./ConversationStates";
import { MAX_QUOTE_LENGTH, pairReplies } from "./conversation/message";
import { useConversation, type Conversation, type ConversationInputs } from "./conversation/useConversation";
import { AssistantMessage, UserMessage } from "./MessageItem";
import { RunErrorCard } from "./RunErrorCard";
import { isValidPresentation } from "./run/presentation";
import { isActiveRun, shownSegments, type CoachRun } from "./run/segments";
import { SelectionToolbar, useSelectionQuote } from "./SelectionToolbar";
import { ComposerCorner, ComposerReferences, DiscussionBar, FloatingBar, useComposerMenu } from "./slots";
import { WorkStream } from "./workstream/WorkStream";
import "./coach.css";

export type CoachConversationProps = ConversationInputs;

const AT_BOTTOM_PX = 32;
const HANDOFF_MS = 380;
const FLY_MS = 340;
const DROP_MS = 300;
const HANDOFF_CURVE = "cubic-bezier(0.2, 0.7, 0.2, 1)";

function generationStatusOf(run: CoachRun): GenerationStatus {
  if (isActiveRun(run)) return "streaming";
  if (run.status === "succeeded") return "completed";
  return run.status === "stopped" ? "stopped" : "failed";
}

function hasSegments(p: unknown): boolean {
  return isValidPresentation(p) && p.segments.length > 0;
}

/** Scroll state of the panel: stick to the bottom, count what arrived while the user looked up. */
function useScrolling(panel: React.RefObject<HTMLDivElement | null>, entries: number, messages: unknown, run: unknown, bottomRequest: number) {
  const stick = useRef(true);
  const seen = useRef(0);
  const [unread, setUnread] = useState(0);
  const toBottom = useCallback(() => {
    const el = panel.current;
    if (el) el.scrollTop = el.scrollHeight;
    seen.current = entries;
    setUnread(0);
  }, [panel, entries]);
  const onScroll = useCallback(() => {
    const el = panel.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX;
    if (stick.current) {
      seen.current = entries;
      setUnread(0);
    }
  }, [panel, entries]);
  useLayoutEffect(() => {
    stick.current = true;
  }, [bottomRequest]);
  useLayoutEffect(() => {
    if (stick.current) toBottom();
    else if (entries > seen.current) setUnread(entries - seen.current);
  }, [entries, messages, run, bottomRequest, toBottom]);
  return {
    unread,
    onScroll,
    jump: () => {
      stick.current = true;
      toBottom();
    },
  };
}

interface Handoff {
  rect: DOMRect;
  text: string;
}

function LiveRun({ c, onOpenVideo, etaSeconds }: { c: Conversation; onOpenVideo: (ref: string, ms: number) => void; etaSeconds?: number }) {
  const run = c.run;
  const t = c.t;
  if (!run) {
    if (c.pendingSince === null) return null;
    return (
      <WorkStream
        segments={[
          {
            kind: "tool",
            step: { key: "coach-pending-start", label: t("coach.step.waitStart"), meta: null, state: "active", command: null, startedAtMs: c.pendingSince },
          },
        ]}
      />
    );
  }
  const active = isActiveRun(run);
  const segments = shownSegments(run, c.live, t, etaSeconds);
  const partial = typeof run.partial_text === "string" ? run.partial_text : "";
  // Once the session read brings the stored reply, it stands in for the live one.
  const last = c.messages[c.messages.length - 1];
  const stored = !active && last?.role === "assistant" && last.id > 0 && Date.parse(last.created_at) >= Date.parse(run.created_at ?? "");
  const showReply = !stored && (partial !== "" || hasSegments(run.partial_presentation));
  return (
    <>
      <WorkStream segments={segments} outcome={active ? undefined : run.status === "stopped" ? "stopped" : run.status === "succeeded" ? "done" : "failed"} />
      {showReply && (
        <div className="task6-entry" data-role="assistant">
          <article className="task6-message" data-role="assistant" data-streaming={active ? "true" : undefined}>
            <CoachReply
              presentation={isValidPresentation(run.partial_presentation) ? run.partial_presentation : null}
              text={partial}
              messageId={run.run_ref}
              conversationId={run.session_id ?? null}
              runId={run.run_ref}
              generationStatus={generationStatusOf(run)}
              analysisRef={c.liveAnalysisRef}
              onOpenVideo={onOpenVideo}
              onToAssistant={c.sendUiAction}
              actionsDisabled
              tail={active ? <span className="task6-cursor" aria-hidden="true" /> : undefined}
            />
          </article>
        </div>
      )}
    </>
  );
}

export function CoachConversation(props: CoachConversationProps) {
  const t = useT();
  const c = useConversation(props);
  const panel = useRef<HTMLDivElement>(null);
  const section = useRef<HTMLElement>(null);
  const composerRef = useRef<ComposerHandle>(null);
  const flying = useRef<HTMLDivElement>(null);
  const footer = useRef<HTMLDivElement>(null);
  const [handoff, setHandoff] = useState<Handoff | null>(null);
  const homeComposerTop = useRef<number | null>(null);
  const menu = useComposerMenu(c, props.pathname);

  const entries = c.messages.length + (c.run ? 1 : 0);
  const scroll = useScrolling(panel, entries, c.messages, c.run, c.bottomRequest);

  const selection = useSelectionQuote(
    section,
    panel,
    c.addQuote,
    useCallback(() => c.showToast(t("coach.quote.tooLong", { max: MAX_QUOTE_LENGTH })), [c, t]),
  );

  const pairing = useMemo(() => pairReplies(c.messages, c.lists.analysisRefs), [c.messages, c.lists.analysisRefs]);
  const deepFallback = useMemo(() => {
    const runDeep = (c.run?.deep_read_analysis_refs ?? []).filter((r) => typeof r === "string");
    if (runDeep.length) return runDeep[runDeep.length - 1];
    const ids = c.lists.deepReadIds;
    return ids.length ? `analysis:${ids[ids.length - 1]}` : null;
  }, [c.run, c.lists.deepReadIds]);
  const pendingType = c.analyses.all.find((a) => a.status === "queued" || a.status === "running")?.analysis_type;
  const etaSeconds = useMemo(
    () => computeAnalysisEtaSeconds(c.analyses.all, typeof pendingType === "string" ? pendingType : undefined),
    [c.analyses.all, pendingType],
  );

  const beforeSend = useCallback(() => {
    if (!c.home) return;
    if (prefersReducedMotion()) {
      requestAnimationFrame(() => composerRef.current?.focus());
      return;
    }
    const rect = composerRef.current?.rect();
    if (!rect) return;
    homeComposerTop.current = rect.top;
    setHandoff({ rect, text: c.text.trim() });
  }, [c.home, c.text]);

  useLayoutEffect(() => {
    if (!handoff) return;
    const end = () => {
      composerRef.current?.focus();
      setHandoff(null);
    };
    const target = section.current?.querySelector<HTMLElement>('.task6-entry[data-role="user"] > article');
    const fly = flying.current;
    if (!target || !fly) {
      end();
      return;
    }
    const to = target.getBoundingClientRect();
    const box = panel.current?.getBoundingClientRect();
    fly.style.left = `${to.left - (box?.left ?? 0)}px`;
    fly.style.top = `${to.top - (box?.top ?? 0)}px`;
    fly.style.width = `${to.width}px`;
    const dx = handoff.rect.left + handoff.rect.width / 2 - (to.left + to.width / 2);
    const dy = handoff.rect.top + handoff.rect.height / 2 - (to.top + to.height / 2);
    fly.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "none" }], { duration: FLY_MS, easing: HANDOFF_CURVE, fill: "forwards" });
    const foot = footer.current;
    if (foot && homeComposerTop.current !== null) {
      const offset = homeComposerTop.current - foot.getBoundingClientRect().top;
      if (Math.abs(offset) > 4)
        foot.animate([{ transform: `translateY(${offset}px)` }, { transform: "none" }], { duration: DROP_MS, easing: HANDOFF_CURVE, fill: "forwards" });
    }
    const timer = setTimeout(end, HANDOFF_MS);
    return () => clearTimeout(timer);
  }, [handoff]);

  if (props.capability !== "ready") {
    return (
      <section className="task3-conversation task6-conversation" aria-label={t("coach.messages.label")}>
        <FloatingBar conversation={c} capability={props.capability} />
        <CapabilityState capability={props.capability} />
      </section>
    );
  }
  if (c.loadFailed && c.messages.length === 0) {
    return (
      <section className="task3-conversation task6-conversation">
        <SessionReadFailed onRetry={() => void c.readSession()} />
      </section>
    );
  }

  const showHome = c.home && !handoff;
  // The view stays mounted, hidden, on other routes; the install guide checks only while it is seen.
  const onCoachRoute = isCoachRoute(props.pathname);
  const chooseChip = (prompt: string) => {
    c.setText(prompt);
    composerRef.current?.focus();
  };
  const lastIndex = c.messages.length - 1;
  const lastUserBefore = lastIndex > 0 && c.messages[lastIndex - 1]?.role === "user" ? c.messages[lastIndex - 1] : null;

  const composer = (placement: "home" | "footer", dropping: boolean): ReactNode => (
    <Composer
      ref={composerRef}
      conversation={c}
      placement={placement}
      beforeSend={beforeSend}
      dropping={dropping}
      references={<ComposerReferences conversation={c} menu={menu} />}
      corner={<ComposerCorner conversation={c} menu={menu} />}
      onMenuKey={menu.onMenuKey}
      labelFor={menu.labelFor}
    />
  );

  // Above the composer, never over its buttons: the user's next press is often Stop or Send.
  const toast = c.toast && (
    <Toast key={c.toast.seq} className="task6-toast" onClose={() => c.closeToast(c.toast!.seq)}>
      {c.toast.text}
    </Toast>
  );

  return (
    <section className="task3-conversation task6-conversation" data-home={showHome ? "true" : undefined} data-loaded={c.loaded ?? undefined}>
      {!c.home && <FloatingBar conversation={c} capability={props.capability} />}
      <div ref={panel} className="task6-panel" onScroll={scroll.onScroll}>
        {!c.home && <DiscussionBar conversation={c} onOpenVideo={props.onOpenVideo} />}
        {c.switching && <div className="task6-switch-bar" aria-hidden="true" />}
        <section
          ref={section}
          className="task6-messages"
          aria-label={t("coach.messages.label")}
          aria-busy={c.switching ? true : undefined}
          onMouseUp={selection.onMouseUp}
        >
          {showHome && <CoachHome />}
          {handoff && <CoachHome leaving />}
          {c.messages.map((m, i) => {
            const archivedHere = i === lastIndex && m.role === "assistant" && !c.run && c.archived;
            return (
              <div key={m.id} className="task6-message-slot">
                {archivedHere && c.archived && <WorkStream segments={c.archived.segments} outcome="done" />}
                {m.role === "user" ? (
                  <UserMessage message={m} />
                ) : (
                  <AssistantMessage
                    message={m}
                    conversationId={c.conversationSession ?? null}
                    analysisRef={pairing.get(m.id) ?? deepFallback}
                    onOpenVideo={props.onOpenVideo}
                    onToAssistant={c.sendUiAction}
                    actionsDisabled={c.busy}
                    askAgain={i === lastIndex && lastUserBefore ? () => c.askAgain(lastUserBefore.content) : undefined}
                    askAgainDisabled={c.busy}
                  />
                )}
              </div>
            );
          })}
          <LiveRun c={c} onOpenVideo={props.onOpenVideo} etaSeconds={etaSeconds} />
          {c.errorCard && <RunErrorCard card={c.errorCard} onRetry={() => void c.retry(c.errorCard?.run)} onLater={c.dismissError} />}
          {selection.toolbar && <SelectionToolbar toolbar={selection.toolbar} onQuote={selection.quote} />}
        </section>
        {handoff && (
          <div ref={flying} className="task6-handoff-fly" aria-hidden="true">
            {handoff.text}
          </div>
        )}
      </div>
      {/* One composer for the home and the conversation: the field the user types in is never replaced,
          so a conversation that finishes loading, or a first message moving the home away, leaves the
          text, the caret and an input method's composition where they were. */}
      <div ref={footer} className="task6-footer" data-placement={showHome ? "home" : "footer"}>
        {!showHome && scroll.unread > 0 && (
          <button type="button" className="task6-unread" onClick={scroll.jump}>
            {t("coach.unread.prompt", { n: scroll.unread })}
          </button>
        )}
        {composer(showHome ? "home" : "footer", handoff !== null)}
        {showHome && <HomeChips onChip={chooseChip} guide={onCoachRoute} />}
        {!showHome && toast}
      </div>
      {showHome && toast}
    </section>
  );
}
