export type Locale = "zh-CN" | "en-US";

/** Rows of [key, zh-CN, en-US]; each screen keeps its own in <screen>/texts.ts, declared `as const`. */
export type TextRows = ReadonlyArray<readonly [string, string, string]>;

/** The keys a table declares; a row missing either language fails `satisfies TextRows` where it is written. */
export type KeysOf<Rows extends TextRows> = Rows[number][0];

const dictionaries: Record<Locale, Record<string, string>> = {
  "zh-CN": Object.create(null),
  "en-US": Object.create(null),
};
export const DICTIONARIES: Readonly<Record<Locale, Readonly<Record<string, string>>>> = dictionaries;

/** Adds a screen's rows to both dictionaries; done before the screen first renders (see screens.ts). */
export function addTexts(rows: TextRows): void {
  for (const [key, zh, en] of rows) {
    dictionaries["zh-CN"][key] = zh;
    dictionaries["en-US"][key] = en;
  }
}
