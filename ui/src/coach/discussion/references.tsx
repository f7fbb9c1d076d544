// Context brought into the composer besides typing: "@" references to analyses (sent as context refs) and
// scenarios (inserted as text), and prepared texts handed over by other screens.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { formatHistoryDate } from "../../services/recordText";
import { t as translate, useT } from "../../services/i18n";
import "./discussion.css";
import { COACH_PENDING_INTENT_KEY, COACH_KOVAAK_INTENT_EVENT, COACH_DRAFT_EVENT } from "../../platform/names";

export interface ReferenceCandidate {
  token: string;
  label: string;
  hint: string;
}
export interface ReferenceChip {
  token: string;
  label: string;
}
export interface AnalysisSummary {
  id: number;
  status?: unknown;
  scenario?: unknown;
  training_at?: unknown;
  created_at?: unknown;
}

const MAX_DONE = 8;
const MAX_SHOWN = 8;
export const MAX_DRAFT = 240;
export const MAX_ITEM_NAME = 120;

const trimmed = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function buildReferenceCandidates(input: {
  discussedIds: readonly number[];
  pendingIds: readonly number[];
  analyses: readonly AnalysisSummary[];
  trainingItemNames: readonly (string | null | undefined)[];
}): ReferenceCandidate[] {
  const byId = new Map(input.analyses.map((a) => [a.id, a]));
  const done = input.analyses
    .filter((a) => a.status === "done")
    .map((a) => a.id)
    .sort((a, b) => b - a)
    .slice(0, MAX_DONE);
  const ids = [...new Set([...input.discussedIds, ...input.pendingIds, ...done])].sort((a, b) => b - a);
  const out: ReferenceCandidate[] = ids.map((id) => {
    const a = byId.get(id);
    const fallback = translate("coach.analysis.fallbackLabel", { id });
    if (!a) return { token: `analysis:${id}`, label: fallback, hint: "" };
    const name = trimmed(a.scenario) || fallback;
    const when = a.training_at ?? a.created_at;
    const date = when ? formatHistoryDate(when) : "";
    return { token: `analysis:${id}`, label: date ? `${name} · ${date}` : name, hint: "" };
  });
  const used = new Set(out.map((c) => c.token));
  const hint = translate("coach.mention.scenarioHint");
  for (const raw of [...input.trainingItemNames, ...input.analyses.map((a) => a.scenario)]) {
    const name = trimmed(raw);
    if (!name || used.has(name)) continue;
    used.add(name);
    out.push({ token: name, label: name, hint });
  }
  return out;
}

/** The text typed after an "@" up to the caret, or null when the caret is not in a reference. */
export function findMentionQuery(text: string, caret: number): string | null {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf("@");
  if (at < 0) return null;
  if (at > 0 && !/\s/.test(before[at - 1])) return null;
  const query = before.slice(at + 1);
  return /^[\p{L}\p{N}_.:#-]*$/u.test(query) ? query : null;
}

export function matchCandidates(candidates: readonly ReferenceCandidate[], query: string): ReferenceCandidate[] {
  const q = query.trim().toLowerCase();
  return candidates.filter((c) => c.token.toLowerCase().includes(q) || c.label.toLowerCase().includes(q)).slice(0, MAX_SHOWN);
}

/** The composer after picking a candidate: new text and caret, and the chip to add for an analysis. */
export function pickCandidate(
  text: string,
  caret: number,
  query: string | null,
  candidate: ReferenceCandidate,
): { text: string; caret: number; chip: ReferenceChip | null } {
  const start = query === null ? caret : caret - query.length - 1;
  if (candidate.token.startsWith("analysis:")) {
    if (query === null) return { text, caret, chip: { token: candidate.token, label: candidate.label } };
    return { text: text.slice(0, start) + text.slice(caret), caret: start, chip: { token: candidate.token, label: candidate.label } };
  }
  const insert = `${candidate.token} `;
  return { text: text.slice(0, start) + insert + text.slice(caret), caret: start + insert.length, chip: null };
}

export function addChip(chips: readonly ReferenceChip[], chip: ReferenceChip): ReferenceChip[] {
  return chips.some((c) => c.token === chip.token) ? [...chips] : [...chips, chip];
}

/** The composer text an intent asks for, or null when it asks for nothing usable. */
export function intentText(intent: unknown): string | null {
  if (!intent || typeof intent !== "object") return null;
  const { draft, item_name } = intent as { draft?: unknown; item_name?: unknown };
  const d = trimmed(draft);
  if (d.length >= 1 && d.length <= MAX_DRAFT) return d;
  const name = trimmed(item_name);
  if (name.length >= 1 && name.length <= MAX_ITEM_NAME) return translate("coach.intent.kovaakItem", { name });
  return null;
}

const isConversationRoute = (pathname: string) => pathname === "/" || pathname === "/s" || pathname === "/s/";

/** Applies a pending intent at mount and the two composer events while a conversation route is shown. */
export function usePrefilledIntents(pathname: string, setComposerText: (text: string) => void): void {
  const setter = useRef(setComposerText);
  setter.current = setComposerText;
  const active = isConversationRoute(pathname);
  useEffect(() => {
    if (!active) return;
    try {
      const raw = window.sessionStorage.getItem(COACH_PENDING_INTENT_KEY);
      if (raw !== null) {
        window.sessionStorage.removeItem(COACH_PENDING_INTENT_KEY);
        let parsed: unknown = null;
        try {
          parsed = JSON.parse(raw);
        } catch {
          // an unparsable intent is dropped
        }
        const text = intentText(parsed);
        if (text !== null) setter.current(text);
      }
    } catch {
      // storage unavailable
    }
    const apply = (event: Event, dropPending: boolean) => {
      if (dropPending) {
        try {
          window.sessionStorage.removeItem(COACH_PENDING_INTENT_KEY);
        } catch {
          // storage unavailable
        }
      }
      const text = intentText((event as CustomEvent).detail);
      if (text !== null) setter.current(text);
    };
    const onKovaak = (e: Event) => apply(e, false);
    const onDraft = (e: Event) => apply(e, true);
    window.addEventListener(COACH_KOVAAK_INTENT_EVENT, onKovaak);
    window.addEventListener(COACH_DRAFT_EVENT, onDraft);
    return () => {
      window.removeEventListener(COACH_KOVAAK_INTENT_EVENT, onKovaak);
      window.removeEventListener(COACH_DRAFT_EVENT, onDraft);
    };
  }, [active]);
}

export function MentionMenu({ items, highlight, onPick }: { items: readonly ReferenceCandidate[]; highlight: number; onPick: (c: ReferenceCandidate) => void }) {
  const t = useT();
  return (
    <div className="mzd-menu mzd-mention" role="listbox" aria-label={t("coach.mention.menuLabel")} onMouseDown={(e) => e.preventDefault()}>
      {items.map((c, i) => (
        <button
          key={c.token}
          type="button"
          role="option"
          aria-selected={i === highlight}
          className="mzd-menu__item mzd-mention__item"
          data-token={c.token}
          onClick={() => onPick(c)}
        >
          <strong className="mzd-mention__label">{c.label}</strong>
          {c.hint && <span className="mzd-mention__hint">{c.hint}</span>}
        </button>
      ))}
    </div>
  );
}

export function ReferenceChips({ chips, onRemove }: { chips: readonly ReferenceChip[]; onRemove: (token: string) => void }) {
  const t = useT();
  if (chips.length === 0) return null;
  return (
    <ul className="mzd-refs" aria-label={t("coach.mention.refsLabel")}>
      {chips.map((c) => (
        <li key={c.token} className="mzd-refs__chip" data-token={c.token}>
          <span className="mzd-refs__label" title={c.label}>
            {c.label}
          </span>
          <button
            type="button"
            className="mzd-refs__remove"
            aria-label={t("coach.mention.removeRefLabel")}
            title={t("coach.mention.removeRefTitle")}
            onClick={() => onRemove(c.token)}
          >
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

export interface ComposerReferencesInput {
  text: string;
  setText: (text: string) => void;
  chips: readonly ReferenceChip[];
  setChips: (chips: ReferenceChip[]) => void;
  candidates: readonly ReferenceCandidate[];
  showToast: (text: string) => void;
}

/** The "@" menu, the plus button and the reference chips of a composer, with the menu's keys. */
export function useComposerReferences({ text, setText, chips, setChips, candidates, showToast }: ComposerReferencesInput) {
  const t = useT();
  const anchor = useRef<HTMLDivElement>(null);
  const plusRef = useRef<HTMLButtonElement>(null);
  const [caret, setCaret] = useState(0);
  const [plusOpen, setPlusOpen] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [highlight, setHighlight] = useState(0);

  const area = useCallback(() => anchor.current?.closest(".task6-composer__box")?.querySelector("textarea") ?? null, []);
  // The caret as the text field has it now, while the field has the focus.
  const fieldCaret = useCallback(() => {
    const el = area();
    return el && document.activeElement === el ? (el.selectionStart ?? el.value.length) : null;
  }, [area]);
  useEffect(() => {
    const onSelection = () => {
      const at = fieldCaret();
      if (at !== null) setCaret(at);
    };
    document.addEventListener("selectionchange", onSelection);
    return () => document.removeEventListener("selectionchange", onSelection);
  }, [fieldCaret]);
  useEffect(() => {
    setCaret(fieldCaret() ?? text.length);
    setDismissed(false);
  }, [text, fieldCaret]);

  const typed = findMentionQuery(text, Math.min(caret, text.length));
  const query = typed ?? (plusOpen ? "" : null);
  const matches = useMemo(() => (query === null ? [] : matchCandidates(candidates, query)), [candidates, query]);
  const open = query !== null && matches.length > 0 && !dismissed;
  useEffect(() => setHighlight(0), [query]);

  const close = useCallback(() => {
    setPlusOpen(false);
    setDismissed(true);
  }, []);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (anchor.current?.contains(target) || plusRef.current?.contains(target)) return;
      close();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open, close]);

  // Keys read the field's caret: the state copy follows it one render late, so a key pressed right
  // after typing would still see the caret before the last character.
  const liveCaret = () => Math.min(fieldCaret() ?? caret, text.length);

  const pick = (candidate: ReferenceCandidate) => {
    const at = liveCaret();
    const result = pickCandidate(text, at, findMentionQuery(text, at), candidate);
    if (result.chip) setChips(addChip(chips, result.chip));
    if (result.text !== text) setText(result.text);
    setPlusOpen(false);
    setDismissed(true);
    requestAnimationFrame(() => {
      const el = area();
      if (!el) return;
      el.focus();
      el.selectionStart = el.selectionEnd = result.caret;
      setCaret(result.caret);
    });
  };

  const onMenuKey = (event: React.KeyboardEvent<HTMLTextAreaElement>): boolean => {
    if (!open) return false;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setHighlight((h) => (h + step + matches.length) % matches.length);
      return true;
    }
    if (event.key === "Enter" || event.key === "Tab") {
      event.preventDefault();
      pick(matches[Math.min(highlight, matches.length - 1)]);
      return true;
    }
    if (event.key === "Escape") {
      event.preventDefault();
      const at = liveCaret();
      const current = findMentionQuery(text, at);
      if (current !== null) {
        const start = at - current.length - 1;
        setText(text.slice(0, start) + text.slice(at));
        requestAnimationFrame(() => {
          const el = area();
          if (el) el.selectionStart = el.selectionEnd = start;
        });
      }
      close();
      return true;
    }
    return false;
  };

  const references = (
    <div className="mzd-composer-refs" ref={anchor}>
      <ReferenceChips chips={chips} onRemove={(token) => setChips(chips.filter((c) => c.token !== token))} />
      {open && <MentionMenu items={matches} highlight={highlight} onPick={pick} />}
    </div>
  );
  const plusButton = (
    <button
      type="button"
      ref={plusRef}
      className="mzd-plus"
      aria-label={t("coach.mention.addButton")}
      title={t("coach.mention.addButtonTitle")}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => {
        if (candidates.length === 0) {
          showToast(t("coach.mention.empty"));
          return;
        }
        if (open) close();
        else {
          setDismissed(false);
          setPlusOpen(true);
        }
        area()?.focus();
      }}
    >
      <svg viewBox="0 0 16 16" width={14} height={14} aria-hidden="true" focusable="false">
        <path d="M8 3v10M3 8h10" stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" />
      </svg>
    </button>
  );
  const labelFor = (token: string) => candidates.find((c) => c.token === token)?.label;
  return { references, plusButton, onMenuKey, labelFor };
}
