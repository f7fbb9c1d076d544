// The coach's restricted rich text: blocks, inline segments, allowed links and time chips. Pure; the
// renderer inserts every piece as text, so nothing here can ever become markup.

export interface Inline {
  text: string;
  bold: boolean;
  link?: string;
}

export interface ListItem {
  segments: Inline[];
  children: Block[];
}

export type Block =
  | { kind: "paragraph"; segments: Inline[] }
  | { kind: "list"; ordered: boolean; items: ListItem[] }
  | { kind: "blockquote"; children: Block[] }
  | { kind: "table"; header: Inline[][]; rows: Inline[][][]; numericCols: boolean[] };

export type TimeChip = { kind: "point"; raw: string; label: string; timeMs: number } | { kind: "range"; raw: string; label: string; startMs: number; endMs: number };

// ---- links ----

/** Hosts of the three services the coach may link to: a marketplace's link redirect, a retailer's item
 *  pages and a video site's user spaces. */
export const ALLOWED_LINK_HOSTS: ReadonlySet<string> = new Set(["s.click.taobao.com", "item.jd.com", "space.bilibili.com"]);

// Only the game's own Steam app: running it or opening its store page. Other steam: commands
// (uninstall, arbitrary launch arguments, other apps) stay plain text.
const STEAM_LINK = /^steam:\/\/(?:run|rungameid|store)\/824270\/?$/;

export function isAllowedLink(url: string): boolean {
  if (url.startsWith("steam:")) return url.length > "steam:".length + 2 && STEAM_LINK.test(url);
  if (!url.startsWith("https://")) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return parsed.protocol === "https:" && parsed.username === "" && parsed.password === "" && ALLOWED_LINK_HOSTS.has(parsed.hostname);
}

const STEAM_URL_CHAR = /[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]/;
const HTTPS_STOP = new Set([..."）」】》>\"'，。；、！？：,;:!?)}]"]);

function extendLink(text: string, start: number, prefix: string): number {
  let end = start + prefix.length;
  if (prefix === "steam://") {
    while (end < text.length && STEAM_URL_CHAR.test(text[end])) end += 1;
  } else {
    while (end < text.length && !/\s/.test(text[end]) && !HTTPS_STOP.has(text[end])) end += 1;
  }
  return end;
}

/** The earliest allowed bare link at or after `from`, as [start, end). */
function findBareLink(text: string, from: number): [number, number] | null {
  let pos = from;
  for (;;) {
    const h = text.indexOf("https://", pos);
    const s = text.indexOf("steam://", pos);
    if (h < 0 && s < 0) return null;
    const start = h < 0 ? s : s < 0 ? h : Math.min(h, s);
    const prefix = start === h ? "https://" : "steam://";
    const end = extendLink(text, start, prefix);
    if (isAllowedLink(text.slice(start, end))) return [start, end];
    pos = start + 1;
  }
}

// ---- inline segments ----

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let plain = "";
  let pos = 0;
  const flush = () => {
    if (plain) out.push({ text: plain, bold: false });
    plain = "";
  };
  while (pos < text.length) {
    const bold = text.indexOf("**", pos);
    const bracket = text.indexOf("[", pos);
    const bare = findBareLink(text, pos);
    const candidates = [bold, bracket, bare ? bare[0] : -1].filter((n) => n >= 0);
    if (candidates.length === 0) break;
    const first = Math.min(...candidates);
    if (bare && bare[0] === first) {
      plain += text.slice(pos, bare[0]);
      flush();
      const url = text.slice(bare[0], bare[1]);
      out.push({ text: url, bold: false, link: url });
      pos = bare[1];
      continue;
    }
    if (bracket === first) {
      const mid = text.indexOf("](", bracket);
      const close = mid < 0 ? -1 : text.indexOf(")", mid + 2);
      const label = mid < 0 ? "" : text.slice(bracket + 1, mid);
      const url = close < 0 ? "" : text.slice(mid + 2, close);
      const sameLine = close >= 0 && !text.slice(bracket, close).includes("\n");
      if (sameLine && label !== "" && !/[[\]]/.test(label) && isAllowedLink(url)) {
        plain += text.slice(pos, bracket);
        flush();
        out.push({ text: label, bold: false, link: url });
        pos = close + 1;
      } else {
        plain += text.slice(pos, bracket + 1);
        pos = bracket + 1;
      }
      continue;
    }
    const end = text.indexOf("**", bold + 2);
    if (end < 0) break;
    plain += text.slice(pos, bold);
    flush();
    const inner = text.slice(bold + 2, end);
    if (inner) out.push({ text: inner, bold: true });
    pos = end + 2;
  }
  plain += text.slice(pos);
  flush();
  return out;
}

// ---- time chips ----

const pad2 = (n: number) => String(n).padStart(2, "0");

/** 00:12.3 below an hour (tenths shown when not 0), 1:02:05 from an hour up. */
export function timeLabel(seconds: number): string {
  if (!Number.isFinite(seconds)) return "00:00";
  const tenths = Math.max(0, Math.round(seconds * 10));
  const whole = Math.floor(tenths / 10);
  if (tenths >= 36000) {
    return `${Math.floor(whole / 3600)}:${pad2(Math.floor((whole % 3600) / 60))}:${pad2(whole % 60)}`;
  }
  const digit = tenths % 10;
  return `${pad2(Math.floor(whole / 60))}:${pad2(whole % 60)}${digit ? `.${digit}` : ""}`;
}

const TIME_CHIP = /@(\d+(?:\.\d+)?)(?:-(\d+(?:\.\d+)?))?s/g;

/** Splits a text into plain pieces and time chips, in order. */
export function splitTimeChips(text: string): Array<string | TimeChip> {
  const out: Array<string | TimeChip> = [];
  let last = 0;
  for (const m of text.matchAll(TIME_CHIP)) {
    const at = m.index ?? 0;
    if (at > last) out.push(text.slice(last, at));
    const a = Number(m[1]);
    if (m[2] === undefined) {
      out.push({ kind: "point", raw: m[0], label: timeLabel(a), timeMs: Math.round(a * 1000) });
    } else {
      const b = Number(m[2]);
      out.push({
        kind: "range",
        raw: m[0],
        label: `${timeLabel(Math.floor(a))}–${timeLabel(Math.floor(b))}`,
        startMs: Math.round(a * 1000),
        endMs: Math.round(b * 1000),
      });
    }
    last = at + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

/** Every time chip of a text, in order (the video player lists them as replay points). */
export function findTimeChips(text: string): TimeChip[] {
  return splitTimeChips(text).filter((p): p is TimeChip => typeof p !== "string");
}

// ---- blocks ----

const FENCE_OPEN = /^(`{3,}|~{3,})/;
const FENCE_ONLY = /^ {0,3}(`{3,}|~{3,})\s*$/;
const QUOTE_LINE = /^ {0,3}> ?/;
const LIST_ITEM = /^(\s*)([-*+] |\d{1,9}[.)] |\d{1,9}、 ?)(.*)$/;
const DELIMITER_CELL = /^:?-+:?$/;
const NUMBER_CELL = /^[-+(]?\d[\d.,]*(?:[:/]\d[\d.,]*)?\s?(?:%|mins?|secs?|[a-z]{1,3}|分钟|秒|米)?[)\]]?$/;
const MAX_TABLE_COLUMNS = 5;

export function splitTableCells(line: string): string[] {
  let body = line.trim();
  if (body.startsWith("|")) body = body.slice(1);
  if (body.endsWith("|") && !body.endsWith("\\|")) body = body.slice(0, -1);
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < body.length; i += 1) {
    if (body[i] === "\\" && body[i + 1] === "|") {
      cell += "|";
      i += 1;
    } else if (body[i] === "|") {
      cells.push(cell.trim());
      cell = "";
    } else {
      cell += body[i];
    }
  }
  cells.push(cell.trim());
  return cells;
}

export function isNumberCell(text: string): boolean {
  return NUMBER_CELL.test(text.trim());
}

function isDelimiterLine(line: string | undefined): boolean {
  if (line === undefined || !line.includes("-")) return false;
  const cells = splitTableCells(line);
  return cells.length >= 2 && cells.every((c) => DELIMITER_CELL.test(c));
}

interface RawItem {
  text: string;
  children: RawBlock[];
}
type RawBlock =
  | { kind: "paragraph"; text: string }
  | { kind: "list"; ordered: boolean; items: RawItem[] }
  | { kind: "blockquote"; children: Block[] }
  | { kind: "table"; header: Inline[][]; rows: Inline[][][]; numericCols: boolean[] };

function finish(raw: RawBlock[]): Block[] {
  return raw.map((b): Block => {
    if (b.kind === "paragraph") return { kind: "paragraph", segments: parseInline(b.text) };
    if (b.kind === "list") {
      return { kind: "list", ordered: b.ordered, items: b.items.map((i) => ({ segments: parseInline(i.text), children: finish(i.children) })) };
    }
    return b;
  });
}

function buildTable(lines: string[]): RawBlock {
  const header = splitTableCells(lines[0]);
  const body = lines.slice(2).map(splitTableCells);
  const columns = Math.max(header.length, ...body.map((r) => r.length));
  if (columns > MAX_TABLE_COLUMNS) return { kind: "paragraph", text: lines.join("\n") };
  const padded = body.map((r) => [...r, ...Array<string>(columns - r.length).fill("")]);
  const numericCols = Array.from({ length: columns }, (_, c) => {
    const filled = padded.map((r) => r[c].trim()).filter((v) => v !== "");
    return filled.length > 0 && filled.filter(isNumberCell).length / filled.length > 0.6;
  });
  return {
    kind: "table",
    header: header.map(parseInline),
    rows: padded.map((r) => r.map(parseInline)),
    numericCols,
  };
}

export function parseBlocks(text: string): Block[] {
  const lines = text.split("\n");
  const blocks: RawBlock[] = [];
  let paragraph: string[] = [];
  let lists: { level: number; ordered: boolean; block: Extract<RawBlock, { kind: "list" }> }[] = [];
  const endParagraph = () => {
    if (paragraph.length) blocks.push({ kind: "paragraph", text: paragraph.join("\n") });
    paragraph = [];
  };
  const closeLists = () => {
    lists = [];
  };

  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    const trimmed = line.trim();
    if (FENCE_OPEN.test(trimmed)) {
      closeLists();
      endParagraph();
      i += 1;
      while (i < lines.length && !FENCE_ONLY.test(lines[i])) i += 1;
      continue;
    }
    if (trimmed === "") {
      endParagraph();
      continue;
    }
    if (QUOTE_LINE.test(line)) {
      closeLists();
      endParagraph();
      const inner: string[] = [];
      while (i < lines.length && QUOTE_LINE.test(lines[i])) {
        inner.push(lines[i].replace(QUOTE_LINE, ""));
        i += 1;
      }
      i -= 1;
      const children = parseBlocks(inner.join("\n"));
      if (children.length) blocks.push({ kind: "blockquote", children });
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (line.includes("|") && !item && isDelimiterLine(lines[i + 1])) {
      closeLists();
      endParagraph();
      const group = [line, lines[i + 1]];
      i += 2;
      while (i < lines.length && lines[i].includes("|") && lines[i].trim() !== "") {
        group.push(lines[i]);
        i += 1;
      }
      i -= 1;
      blocks.push(buildTable(group));
      continue;
    }
    if (item) {
      const level = Math.min(Math.floor(item[1].length / 2), 4);
      const ordered = !/^[-*+]/.test(item[2]);
      while (lists.length && lists[lists.length - 1].level > level) lists.pop();
      const top = lists[lists.length - 1];
      if (top && top.level === level && top.ordered !== ordered) lists.pop();
      const open = lists[lists.length - 1];
      if (open && open.level === level && open.ordered === ordered) {
        open.block.items.push({ text: item[3], children: [] });
      } else {
        endParagraph();
        const block: Extract<RawBlock, { kind: "list" }> = { kind: "list", ordered, items: [{ text: item[3], children: [] }] };
        const parent = lists[lists.length - 1];
        if (parent) parent.block.items[parent.block.items.length - 1].children.push(block);
        else blocks.push(block);
        lists.push({ level, ordered, block });
      }
      continue;
    }
    if (lists.length && /^\s{2,}/.test(line)) {
      const items = lists[lists.length - 1].block.items;
      items[items.length - 1].text += `\n${trimmed}`;
      continue;
    }
    if (lists.length) {
      endParagraph();
      closeLists();
    }
    paragraph.push(line);
  }
  endParagraph();
  return finish(blocks);
}
