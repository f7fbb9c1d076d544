import { useCallback, useEffect, useSyncExternalStore } from "react";
import { addTexts, DICTIONARIES, type KeysOf, type Locale } from "./dictionaries";
import { TEXTS } from "./table";
import { LOCALE_STORAGE_KEY } from "../../platform/names";

export const DEFAULT_LOCALE: Locale = "zh-CN";
export const LOCALES: readonly Locale[] = ["zh-CN", "en-US"];

export type TextArgs = Record<string, unknown>;
export type { Locale, TextRows, KeysOf } from "./dictionaries";
export { DICTIONARIES, addTexts } from "./dictionaries";

/**
 * The screens' text tables, by screen. Empty here: the frame that composes the screens adds each
 * screen's table to this interface (declaration merging), so this layer names no screen.
 */
export interface ScreenTables {}

/** Keys of every screen's rows (the frame's own are in table.ts). */
export type ScreenTextKey = { [Screen in keyof ScreenTables]: KeysOf<ScreenTables[Screen]> }[keyof ScreenTables];

/** Every key any table declares: a misspelt or missing key is a compile error at the call. */
export type TextKey = KeysOf<typeof TEXTS> | ScreenTextKey;

type SuffixOf<Key, Prefix extends string> = Key extends `${Prefix}${infer Rest}` ? Rest : never;
/** The ends of the keys under a prefix, for tables that hold only that end: `t(`${prefix}${end}`)` stays checked. */
export type KeySuffix<Prefix extends string> = SuffixOf<TextKey, Prefix>;

addTexts(TEXTS);

export function normalizeLocale(value: unknown): Locale {
  return value === "en-US" ? "en-US" : "zh-CN";
}

let current: Locale = DEFAULT_LOCALE;
const subscribers = new Set<() => void>();

export function getLocale(): Locale {
  return current;
}

function notify(): void {
  // The document says which language it is in, for fonts (Han glyph forms) and screen readers.
  if (typeof document !== "undefined") document.documentElement.lang = current;
  for (const fn of Array.from(subscribers)) fn();
}

/** Makes the locale current and stores the choice; subscribers are told even when nothing changed. */
export function setLocale(value: unknown): void {
  current = normalizeLocale(value);
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, current);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
  notify();
}

function makeCurrent(next: Locale): void {
  if (next === current) return;
  current = next;
  notify();
}

function browserLocale(): Locale {
  if (typeof navigator === "undefined" || typeof window === "undefined") return DEFAULT_LOCALE;
  const lang = String(navigator.language ?? "").toLowerCase();
  if (!lang) return DEFAULT_LOCALE;
  return lang.startsWith("zh") ? "zh-CN" : "en-US";
}

export function loadStoredLocale(): Locale {
  try {
    const stored = typeof window === "undefined" ? null : window.localStorage.getItem(LOCALE_STORAGE_KEY);
    makeCurrent(stored === null ? browserLocale() : normalizeLocale(stored));
  } catch {
    // unreadable storage leaves the current locale
  }
  return current;
}

export function subscribeLocale(callback: () => void): () => void {
  subscribers.add(callback);
  return () => {
    subscribers.delete(callback);
  };
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// Right-to-left letters (Hebrew, Arabic, Syriac, Thaana, NKo and their supplements and presentation
// forms), the right-to-left marks and every explicit direction control.
const NEEDS_ISOLATION = /[\u0590-\u08FF\u200F\u202A-\u202E\u2066-\u2069\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const RTL_LETTER = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/gu;
const FSI = "\u2068";
const PDI = "\u2069";
const RLE = "\u202B";
const LRE = "\u202A";
const PDF = "\u202C";
const LRM = "\u200E";
const LETTER = /\p{L}/u;

/** The value set apart in its own direction (that of its first letter), with any controls of its own dropped. */
function isolate(raw: string): string {
  const value = raw.replace(DIRECTION_CONTROLS, "");
  const first = LETTER.exec(value)?.[0];
  const embed = first !== undefined && RTL_LETTER.test(first) ? RLE : LRE;
  return FSI + embed + value + PDF + PDI;
}

/**
 * Fills placeholders. A value holding right-to-left text or direction controls keeps its own direction
 * inside the sentence, so a Hebrew reason's own final period stays on its side. It is set in a
 * first-strong isolate and, inside it, an embedding of the value's own direction: WebKitGTK lays out
 * embeddings but not isolate characters, and other engines honour the isolate. The value's own direction
 * controls are dropped, so a stray override cannot turn the rest of the sentence. Other values are filled
 * in as they are (our sentences read left to right, so they need nothing). When such a value opens the
 * sentence, a left-to-right mark goes first: engines that guess a block's direction from its first letter
 * look inside isolates, and would set the whole sentence right to left.
 */
export function interpolate(text: string, args?: TextArgs): string {
  if (!args) return text;
  const value = (name: string) => String(args[name]);
  const has = (name: string) => Object.prototype.hasOwnProperty.call(args, name);
  const only = /^\{([A-Za-z0-9_]+)\}$/.exec(text);
  if (only) return has(only[1]) ? value(only[1]) : text;
  const filled = text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!has(name)) return whole;
    const raw = value(name);
    return NEEDS_ISOLATION.test(raw) ? isolate(raw) : raw;
  });
  const first = filled.indexOf(FSI);
  return first !== -1 && !LETTER.test(filled.slice(0, first)) ? LRM + filled : filled;
}

/** Text of a key in one locale only, or undefined; used where a missing entry must fall back to other text. */
export function lookupExact(locale: Locale, key: string): string | undefined {
  const dict = DICTIONARIES[locale];
  return Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : undefined;
}

export function translate(locale: Locale, key: TextKey, args?: TextArgs): string {
  const found = lookupExact(locale, key) ?? lookupExact(DEFAULT_LOCALE, key);
  return found === undefined ? key : interpolate(found, args);
}

export function t(key: TextKey, args?: TextArgs): string {
  return translate(current, key, args);
}

const serverLocale = (): Locale => DEFAULT_LOCALE;

export function useLocale(): { locale: Locale; setLocale: (value: unknown) => void } {
  const locale = useSyncExternalStore(subscribeLocale, getLocale, serverLocale);
  useEffect(() => {
    loadStoredLocale();
  }, []);
  return { locale, setLocale };
}

export type Translate = (key: TextKey, args?: TextArgs) => string;

/**
 * A line that stays on screen, kept as what it says rather than in words: it is worded when drawn, so it
 * follows a switch of language like every other text. A sentence that came from outside (a service's own
 * message) is kept as it came.
 */
export type Line = { key: TextKey; args?: TextArgs } | { text: string };

export function line(key: TextKey, args?: TextArgs): Line {
  return args ? { key, args } : { key };
}

/** The line in words, in the language of `t`. */
export function wordLine(t: Translate, shown: Line): string {
  return "key" in shown ? t(shown.key, shown.args) : shown.text;
}

export function useT(): Translate {
  const { locale } = useLocale();
  return useCallback((key: TextKey, args?: TextArgs) => translate(locale, key, args), [locale]);
}

/** Locale used for dates and times; counts always use en-US grouping. */
export function dateLocale(): string {
  return current === "en-US" ? "en-US" : "zh-CN";
}
