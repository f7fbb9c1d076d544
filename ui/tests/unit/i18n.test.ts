import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { DICTIONARIES, getLocale, interpolate, loadStoredLocale, setLocale, subscribeLocale, translate, type TextRows } from "../../src/services/i18n";
import { TEXTS as FRAME_TEXTS } from "../../src/services/i18n/table";
import { loadAllTexts, SCREEN_TEXTS, type Screen } from "../../src/shell/screenTexts";

beforeAll(() => loadAllTexts());

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  setLocale("zh-CN");
  localStorage.clear();
});

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? sources(p) : /\.(ts|tsx)$/.test(name) ? [p] : [];
  });
}

describe("dictionaries", () => {
  test("both locales hold the same keys in the same order, with the same placeholders", () => {
    const zh = Object.keys(DICTIONARIES["zh-CN"]);
    expect(Object.keys(DICTIONARIES["en-US"])).toEqual(zh);
    const names = (text: string) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();
    // English says "this month" where Chinese names the month.
    const enLeavesOut: Record<string, string[]> = { "member.center.usage.monthCount": ["{month}"] };
    for (const key of zh) {
      const expected = names(DICTIONARIES["zh-CN"][key]).filter((n) => !(enLeavesOut[key] ?? []).includes(n));
      expect(names(DICTIONARIES["en-US"][key]), key).toEqual(expected);
    }
  });

  test("every key the code asks for exists", () => {
    const root = join(import.meta.dirname, "..", "..", "src");
    const missing = new Set<string>();
    for (const file of sources(root)) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(/\bt[r]?\(\s*"([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9]+)+)"/g)) {
        if (!(m[1] in DICTIONARIES["zh-CN"])) missing.add(m[1]);
      }
      // A quoted name right before a colon names a property (a command such as "history.list"), not a text.
      for (const m of text.matchAll(
        /"((?:desktop|settings|capture|coach|appshell|history|release|update|member|kovaak|common|app|ui|api|analysis|knowledge)\.[A-Za-z0-9.]+)"(?!:)/g,
      )) {
        if (!(m[1] in DICTIONARIES["zh-CN"]) && !m[1].endsWith(".")) missing.add(m[1]);
      }
    }
    expect([...missing]).toEqual([]);
  });

  test("each key is in one table only, and code asks only for texts that load with it", async () => {
    const rowsOf = async (screen: Screen): Promise<TextRows> => (await Promise.all(SCREEN_TEXTS[screen].map((load) => load()))).flatMap((m): TextRows => m.TEXTS);
    const tables: TextRows[] = [FRAME_TEXTS, ...(await Promise.all(SCREEN_TEXTS.workspace.map(async (load) => (await load()).TEXTS)))];
    for (const screen of Object.keys(SCREEN_TEXTS) as Screen[]) if (screen !== "workspace") tables.push(await rowsOf(screen));
    const everyKey = new Set<string>();
    const seen = new Map<string, number>();
    for (const load of new Set(Object.values(SCREEN_TEXTS).flat())) for (const [key] of (await load()).TEXTS) seen.set(key, (seen.get(key) ?? 0) + 1);
    for (const [key] of FRAME_TEXTS) seen.set(key, (seen.get(key) ?? 0) + 1);
    expect([...seen].filter(([, n]) => n > 1).map(([key]) => key)).toEqual([]);
    for (const rows of tables) for (const [key] of rows) everyKey.add(key);

    // What each folder's code may ask for: the frame's texts, plus the workspace's and its own
    // screen's for a screen folder. The frame's storage helpers run only inside the settings screen.
    const frame = new Set(FRAME_TEXTS.map(([key]) => key));
    const workspace = new Set([...frame, ...(await rowsOf("workspace")).map(([key]) => key)]);
    const allowed = new Map<string, Set<string>>();
    for (const screen of Object.keys(SCREEN_TEXTS) as Screen[]) allowed.set(screen, new Set([...workspace, ...(await rowsOf(screen)).map(([key]) => key)]));
    allowed.set("coach", workspace);
    allowed.set("providers", workspace);
    const settingsOnly = /^settings\.storage\./;

    const root = join(import.meta.dirname, "..", "..", "src");
    const stray: string[] = [];
    for (const file of sources(root)) {
      if (file.endsWith("texts.ts") || file.endsWith(join("i18n", "table.ts"))) continue;
      const folder = relative(root, file).split(sep)[0];
      const mayUse = allowed.get(folder) ?? frame;
      for (const m of readFileSync(file, "utf8").matchAll(/["`]([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9]+)+)["`]/g)) {
        const key = m[1];
        if (everyKey.has(key) && !mayUse.has(key) && !(mayUse === frame && settingsOnly.test(key))) stray.push(`${relative(root, file)}: ${key}`);
      }
    }
    expect(stray).toEqual([]);
  });
});

describe("translate and interpolate", () => {
  test.each([
    ["{month}/{day} {time}", { month: 3, day: 9 }, "3/9 {time}"],
    ["{a}{a}", { a: "x" }, "xx"],
    ["{constructor} {toString}", {}, "{constructor} {toString}"],
    ["{constructor}", { constructor: "own" }, "own"],
    ["no args", undefined, "no args"],
  ])("interpolate %s", (text, args, expected) => {
    expect(interpolate(text, args as Record<string, unknown> | undefined)).toBe(expected);
  });

  // What the user reads: a right-to-left value (or one carrying direction controls) sits in a first-strong
  // isolate holding an embedding of its own direction (WebKitGTK lays out only the embedding), without
  // controls of its own; a sentence it opens gets a left-to-right mark first, so a block that guesses its
  // direction from the first letter still reads the sentence left to right.
  const HE = "השרת לא זמין.";
  const RTL = (value: string) => `\u2068\u202B${value}\u202C\u2069`;
  const LTR = (value: string) => `\u2068\u202A${value}\u202C\u2069`;
  const AR = "الخادم مشغول";
  test.each([
    ["Message not sent, draft kept: {reason}", { reason: HE }, `Message not sent, draft kept: ${RTL(HE)}`],
    ["消息未发送，草稿已保留：{reason}", { reason: AR }, `消息未发送，草稿已保留：${RTL(AR)}`],
    ["{message}. Check the API key", { message: HE }, `\u200E${RTL(HE)}. Check the API key`],
    ["“{name}” failed", { name: AR }, `\u200E“${RTL(AR)}” failed`],
    [" v{version}", { version: AR }, ` v${RTL(AR)}`],
    ["{a} and {b}", { a: "x", b: HE }, `x and ${RTL(HE)}`],
    ["Error: {reason}", { reason: `500 ${HE}` }, `Error: ${RTL(`500 ${HE}`)}`],
    ["Error: {reason}", { reason: `E42 ${HE}` }, `Error: ${LTR(`E42 ${HE}`)}`],
    ["Name: {name}!", { name: "evil\u202Eexe.txt" }, `Name: ${LTR("evilexe.txt")}!`],
    ["Name: {name}!", { name: `\u2066${HE}\u202C\u2069` }, `Name: ${RTL(HE)}!`],
    // Left-to-right values and numbers are filled in as they are; a value alone is not a sentence.
    ["Message not sent, draft kept: {reason}", { reason: "Server busy." }, "Message not sent, draft kept: Server busy."],
    ["{tokens} input", { tokens: 1200 }, "1200 input"],
    ["{title}", { title: HE }, HE],
  ])("outside text: %j", (text, args, expected) => {
    expect(interpolate(text, args)).toBe(expected);
  });

  test("a key missing in English falls back to Chinese; missing everywhere gives the key", () => {
    expect(translate("en-US", "desktop.runtime.starting")).toBe("Starting local services…");
    const english = DICTIONARIES["en-US"] as Record<string, string>;
    const kept = english["update.prompt.title"];
    delete english["update.prompt.title"];
    try {
      expect(translate("en-US", "update.prompt.title", { version: "1.5.0" })).toBe("发现新版本 1.5.0");
    } finally {
      english["update.prompt.title"] = kept;
    }
    // A key no table holds does not compile; should one reach here anyway, the key itself shows.
    // @ts-expect-error
    expect(translate("en-US", "no.such.key", { a: 1 })).toBe("no.such.key");
  });
});

describe("locale choice", () => {
  test.each([
    ["zh-TW", "zh-CN"],
    ["fr-FR", "en-US"],
    ["", "zh-CN"],
  ])("with no stored choice a browser language %j gives %s", (language, expected) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(language);
    setLocale(expected === "zh-CN" ? "en-US" : "zh-CN");
    localStorage.clear();
    expect(loadStoredLocale()).toBe(expected);
    expect(localStorage.getItem("mirelo-zandit.ui.locale")).toBeNull();
  });

  test("a stored value is normalised: only exactly en-US is English", () => {
    localStorage.setItem("mirelo-zandit.ui.locale", "en");
    expect(loadStoredLocale()).toBe("zh-CN");
    localStorage.setItem("mirelo-zandit.ui.locale", "en-US");
    expect(loadStoredLocale()).toBe("en-US");
  });

  test("the document's language follows the current locale, stored or chosen", () => {
    localStorage.setItem("mirelo-zandit.ui.locale", "en-US");
    loadStoredLocale();
    expect(document.documentElement.lang).toBe("en-US");
    setLocale("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
  });

  test("setLocale stores the choice and notifies even when nothing changed", () => {
    const seen = vi.fn();
    const off = subscribeLocale(seen);
    setLocale("en-US");
    setLocale("en-US");
    off();
    setLocale("zh-CN");
    expect(seen).toHaveBeenCalledTimes(2);
    expect(getLocale()).toBe("zh-CN");
    expect(localStorage.getItem("mirelo-zandit.ui.locale")).toBe("zh-CN");
  });
});
