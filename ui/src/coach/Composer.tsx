// The composer: quotes and queued follow-ups above a growing text area, the send or stop button and
// the corner for the model picker.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useT } from "../services/i18n";
import { takeComposerFocusRequest } from "../services/composerFocus";
import { IconButton, IconClose, IconSend, IconStop, prefersReducedMotion } from "../kit/index";
import type { Conversation, QueueItem } from "./conversation/useConversation";

const MIN_ROWS = 3;
const MAX_LINES = 8;
const QUOTE_EXIT_MS = 220;

export interface ComposerHandle {
  focus: () => void;
  rect: () => DOMRect | null;
}

export interface ComposerProps {
  conversation: Conversation;
  /** "home" on the coach home (taller, centred), "footer" under the messages. */
  placement: "home" | "footer";
  /** Called just before a valid message goes out (the home's hand-off). */
  beforeSend?: () => void;
  /** Reference chips and the @ menu, drawn above the text area. */
  references?: ReactNode;
  /** The model and reasoning-effort picker, beside the send button. */
  corner?: ReactNode;
  /** Keys the @ menu uses while open; returns true when it took the key. */
  onMenuKey?: (event: KeyboardEvent<HTMLTextAreaElement>) => boolean;
  /** Labels of reference candidates, for queued items moved back to the composer. */
  labelFor?: (token: string) => string | undefined;
  dropping?: boolean;
}

/** Focus from elsewhere puts the caret after the text, where the user goes on typing; a field that has
 * the focus keeps its caret. */
function focusAtEnd(field: HTMLTextAreaElement | null): void {
  if (!field || document.activeElement === field) return;
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
}

/** A queued message on one line, cut after 96 characters. */
export function queueChipText(text: string): string {
  const one = text.replace(/\s+/g, " ").trim();
  return one.length > 96 ? `${one.slice(0, 96)}…` : one;
}

function Leaving({ leaving, onGone, className, children }: { leaving: boolean; onGone: () => void; className: string; children: ReactNode }) {
  const gone = useRef(false);
  const finish = useCallback(() => {
    if (gone.current) return;
    gone.current = true;
    onGone();
  }, [onGone]);
  useEffect(() => {
    if (!leaving) return;
    if (prefersReducedMotion()) {
      finish();
      return;
    }
    const timer = setTimeout(finish, QUOTE_EXIT_MS);
    return () => clearTimeout(timer);
  }, [leaving, finish]);
  return (
    <div className={className} data-state={leaving ? "leaving" : undefined} onAnimationEnd={(e) => e.animationName === "task6-quote-out" && finish()}>
      {children}
    </div>
  );
}

function QueueChip({ item, conversation, labelFor }: { item: QueueItem; conversation: Conversation; labelFor?: (token: string) => string | undefined }) {
  const t = useT();
  return (
    <li className="task6-queue-item" title={item.text}>
      <span className="task6-queue-item__text" dir="auto">
        {queueChipText(item.text)}
      </span>
      <button
        type="button"
        className="task6-queue-item__action"
        aria-label={t("coach.queue.sendNowLabel")}
        title={t("coach.queue.sendNowTitle")}
        disabled={conversation.stopPending}
        onClick={() => conversation.sendNow(item)}
      >
        {t("coach.queue.sendNow")}
      </button>
      <IconButton
        size="compact"
        label={t("coach.queue.editLabel")}
        title={t("coach.queue.editTitle")}
        onClick={() => conversation.editQueued(item, labelFor ?? (() => undefined))}
      >
        <span aria-hidden="true">↩</span>
      </IconButton>
      <IconButton size="compact" label={t("coach.queue.cancelLabel")} title={t("coach.queue.cancelTitle")} onClick={() => conversation.cancelQueued(item)}>
        <IconClose />
      </IconButton>
    </li>
  );
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(
  { conversation: c, placement, beforeSend, references, corner, onMenuKey, labelFor, dropping },
  ref,
) {
  const t = useT();
  const area = useRef<HTMLTextAreaElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [leavingQuotes, setLeavingQuotes] = useState<Set<number>>(new Set());

  useImperativeHandle(ref, () => ({
    focus: () => focusAtEnd(area.current),
    rect: () => box.current?.getBoundingClientRect() ?? null,
  }));
  useEffect(() => {
    c.focusRequest.current = () => focusAtEnd(area.current);
  }, [c.focusRequest]);
  // In the layout phase, before the browser delivers another key: what was typed on the way here goes
  // after the draft, and the keys that follow land in the field.
  useLayoutEffect(() => {
    const typed = takeComposerFocusRequest();
    if (typed === null) return;
    focusAtEnd(area.current);
    if (typed !== "") c.setText(c.text + typed);
    // Read once, when the composer first shows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const resize = useCallback(() => {
    const el = area.current;
    if (!el) return;
    const style = window.getComputedStyle(el);
    const line = Number.parseFloat(style.lineHeight);
    const lineHeight = Number.isFinite(line) ? line : 18;
    const padding = (Number.parseFloat(style.paddingTop) || 0) + (Number.parseFloat(style.paddingBottom) || 0);
    el.style.height = "auto";
    const max = padding + MAX_LINES * lineHeight;
    el.style.height = `${Math.min(el.scrollHeight, max)}px`;
    el.style.overflowY = el.scrollHeight > max ? "auto" : "hidden";
  }, []);
  useLayoutEffect(resize, [c.text, corner, resize]);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => resize());
    observer.observe(el);
    return () => observer.disconnect();
  }, [resize]);

  const blank = c.text.trim() === "";
  const hasQuotes = c.quotes.length > 0;

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    if (onMenuKey?.(event)) return;
    if (event.key === "Escape" && c.active && !c.stopPending && blank && !hasQuotes) {
      event.preventDefault();
      c.stop();
      return;
    }
    if ((event.key === "ArrowUp" || event.key === "ArrowDown") && !event.shiftKey) {
      if (c.browseHistory(event.key === "ArrowUp" ? "up" : "down")) {
        event.preventDefault();
        requestAnimationFrame(() => {
          const el = area.current;
          if (el) el.selectionStart = el.selectionEnd = el.value.length;
        });
      }
      return;
    }
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      c.pressSend(beforeSend);
    }
  };

  let action: ReactNode;
  if (c.stopPending) {
    action = (
      <IconButton className="task6-send" data-kind="stopping" label={t("coach.composer.stoppingLabel")} title={t("coach.composer.stoppingTitle")} disabled>
        <IconStop />
      </IconButton>
    );
  } else if (c.active && blank && !hasQuotes) {
    action = (
      <IconButton className="task6-send" data-kind="stop" label={t("coach.composer.stopLabel")} title={t("coach.composer.stopTitle")} onClick={c.stop}>
        <IconStop />
      </IconButton>
    );
  } else {
    action = (
      <IconButton
        className="task6-send"
        data-kind="send"
        label={t("coach.composer.sendLabel")}
        title={hasQuotes && blank ? t("coach.send.quoteOnly") : t("coach.composer.sendLabel")}
        disabled={blank}
        onClick={() => c.pressSend(beforeSend)}
      >
        <IconSend />
      </IconButton>
    );
  }

  return (
    <div className="task6-composer" data-placement={placement} data-state={dropping ? "dropping" : undefined}>
      {c.queue.length > 0 && (
        <ul className="task6-queue" aria-label={t("coach.queue.listLabel")}>
          {c.queue.map((item) => (
            <QueueChip key={item.id} item={item} conversation={c} labelFor={labelFor} />
          ))}
        </ul>
      )}
      <div ref={box} className="task6-composer__box">
        {hasQuotes && (
          <div className="task6-quotes" role="list" aria-label={t("coach.quote.listLabel")}>
            {c.quotes.map((q) => (
              <Leaving
                key={q.id}
                className="task6-quote"
                leaving={leavingQuotes.has(q.id)}
                onGone={() => {
                  c.removeQuote(q.id);
                  setLeavingQuotes((s) => {
                    const next = new Set(s);
                    next.delete(q.id);
                    return next;
                  });
                }}
              >
                <span className="task6-quote__header">{t("coach.quote.header")}</span>
                <span className="task6-quote__text" title={q.text} role="listitem">
                  {q.text}
                </span>
                <IconButton
                  size="compact"
                  label={t("coach.quote.removeLabel")}
                  title={t("coach.quote.removeTitle")}
                  onClick={() => setLeavingQuotes((s) => new Set(s).add(q.id))}
                >
                  <IconClose />
                </IconButton>
              </Leaving>
            ))}
          </div>
        )}
        {references}
        <textarea
          ref={area}
          className="task6-composer__input"
          dir="auto"
          rows={MIN_ROWS}
          value={c.text}
          aria-label={t("coach.composer.ariaLabel")}
          placeholder={t(c.active ? "coach.composer.placeholderBusy" : "coach.composer.placeholder")}
          onChange={(e) => c.setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <div className="task6-composer__corner">
          {corner}
          {action}
        </div>
      </div>
    </div>
  );
});
