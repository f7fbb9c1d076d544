// Building what is sent, reading quotes back out of sent messages, and checks on replies. Pure.
import type { TextKey } from "../../services/i18n";
import type { AnalysisRef, Message } from "../../services/responses";
export const MAX_MESSAGE_LENGTH = 11000;
export const MAX_QUOTE_LENGTH = 2000;
/** Whether a selected passage may become a quote: up to and including the limit. */
export const quoteFits = (text: string): boolean => text.length <= MAX_QUOTE_LENGTH;
/** Both languages' quote headers: a message quoted in one language still reads as a quote in the other. */
export const QUOTE_HEADERS = ["[引用 Coach]", "[Quoting Coach]"];

export type { AnalysisRef, Message };

export type Outgoing = { ok: true; message: string } | { ok: false; key: TextKey; args?: Record<string, unknown> };

/** The message a press of send makes of the composer's text and quotes. */
export function buildOutgoing(text: string, quotes: readonly { text: string }[], header: string): Outgoing {
  const body = text.trim();
  if (quotes.length === 0) {
    if (body.length > MAX_MESSAGE_LENGTH) return { ok: false, key: "coach.send.tooLong", args: { length: body.length, max: MAX_MESSAGE_LENGTH } };
    return { ok: true, message: body };
  }
  if (body === "") return { ok: false, key: "coach.send.quoteOnly" };
  const blocks = quotes.filter((q) => q.text.trim() !== "").map((q) => [header, ...q.text.split("\n").map((line) => (line === "" ? ">" : `> ${line}`))].join("\n"));
  const message = blocks.length ? `${blocks.join("\n\n")}\n\n${body}` : body;
  if (message.length > MAX_MESSAGE_LENGTH) return { ok: false, key: "coach.send.quotedTooLong", args: { length: message.length, max: MAX_MESSAGE_LENGTH } };
  return { ok: true, message };
}

/** Splits a sent user message into its quotes and its text. */
export function splitUserMessage(content: string): { quotes: string[]; text: string } {
  if (!QUOTE_HEADERS.some((h) => content.startsWith(h))) return { quotes: [], text: content };
  const lines = content.replace(/\r\n?/g, "\n").split("\n");
  const quotes: string[] = [];
  let i = 0;
  while (i < lines.length && QUOTE_HEADERS.includes(lines[i])) {
    const body: string[] = [];
    let j = i + 1;
    while (j < lines.length && (lines[j] === ">" || lines[j].startsWith("> "))) {
      body.push(lines[j] === ">" ? "" : lines[j].slice(2));
      j += 1;
    }
    if (body.length === 0) return { quotes: [], text: content };
    quotes.push(body.join("\n"));
    i = j;
    if (lines[i] === "") i += 1;
  }
  return { quotes, text: lines.slice(i).join("\n").trim() };
}

/** A selected passage as a quote: quote marks of the reply removed, trimmed. */
export function normaliseQuote(selected: string): string {
  return selected
    .replace(/\r\n/g, "\n")
    .split("\n")
    .map((line) => (line === ">" ? "" : line.replace(/^> ?/, "")))
    .join("\n")
    .trim();
}

export function countReplacementChars(text: string): number {
  let n = 0;
  for (const ch of text) if (ch === "\uFFFD") n += 1;
  return n;
}

// ---- display guard ----

export interface GuardResult {
  corrupted: boolean;
  maxRun: number;
  density: number;
  length: number;
}

/** Marks a reply made mostly of block and replacement characters. */
export function guardReply(content: string): GuardResult {
  let bad = 0;
  let good = 0;
  let run = 0;
  let maxRun = 0;
  for (const ch of content) {
    if (ch === "\u2588" || ch === "\uFFFD") {
      bad += 1;
      run += 1;
      if (run > maxRun) maxRun = run;
    } else {
      run = 0;
      if (!/\s/.test(ch)) good += 1;
    }
  }
  const density = bad + good === 0 ? 0 : bad / (bad + good);
  const length = content.length;
  return { corrupted: maxRun >= 64 || (length >= 120 && density >= 0.3), maxRun, density, length };
}

// ---- reply-to-analysis pairing ----

/** "2026-12-14 10:00:00[.fff]" without a zone is UTC; other texts as ISO-8601. */
export function readAttachTime(value: unknown): number | null {
  if (typeof value !== "string" || value.trim() === "") return null;
  const v = value.trim();
  const bare = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(\.\d+)?$/.exec(v);
  const n = bare ? Date.parse(`${bare[1]}-${bare[2]}-${bare[3]}T${bare[4]}:${bare[5]}:${bare[6]}${bare[7] ?? ""}Z`) : Date.parse(v);
  return Number.isNaN(n) ? null : n;
}

/** For each assistant message id, the analysis its reply is about. */
export function pairReplies(messages: readonly Message[], refs: readonly AnalysisRef[]): Map<number, string | null> {
  const out = new Map<number, string | null>();
  const valid = refs.filter((r) => Number.isSafeInteger(r.id) && r.id > 0);
  const times = valid.map((r) => readAttachTime(r.attached_at));
  const anyTime = times.some((x) => x !== null);
  let n = 0;
  for (const m of messages) {
    if (m.role !== "assistant") continue;
    if (valid.length === 0) out.set(m.id, null);
    else if (!anyTime) out.set(m.id, `analysis:${valid[Math.min(n, valid.length - 1)].id}`);
    else {
      const at = readAttachTime(m.created_at);
      let chosen = valid[0];
      if (at !== null)
        valid.forEach((r, i) => {
          const t = times[i];
          if (t !== null && t <= at) chosen = r;
        });
      out.set(m.id, `analysis:${chosen.id}`);
    }
    n += 1;
  }
  return out;
}
