import { afterEach, describe, expect, test } from "vitest";
import { clearDrafts, draftKey, parseDraft, readDraft, writeDraft } from "../../../src/coach/conversation/drafts";
import {
  buildOutgoing,
  guardReply,
  normaliseQuote,
  pairReplies,
  quoteFits,
  readAttachTime,
  splitUserMessage,
  type Message,
} from "../../../src/coach/conversation/message";
import { greetingKey } from "../../../src/coach/home";
import { queueChipText } from "../../../src/coach/Composer";
import { COMMAND_LABEL_KEYS } from "../../../src/coach/run/commands";
import { clockText, deriveRows, durationText, groupText, stepDetail, stepPreviews, summarise } from "../../../src/coach/workstream/rows";
import { WorkStream } from "../../../src/coach/workstream/WorkStream";
import type { Segment, ToolStep } from "../../../src/coach/run/segments";
import { DICTIONARIES, setLocale, translate, type TextKey } from "../../../src/services/i18n";
import { cleanup, click, render } from "./render";

const t = (key: TextKey, args?: Record<string, unknown>) => translate("en-US", key, args);
afterEach(() => {
  cleanup();
  localStorage.clear();
  setLocale("zh-CN");
});

describe("sending", () => {
  test("11000 characters go out, 11001 are refused with the length", () => {
    expect(buildOutgoing(` ${"a".repeat(11000)} `, [], "[Quoting Coach]")).toEqual({ ok: true, message: "a".repeat(11000) });
    expect(buildOutgoing("a".repeat(11001), [], "[Quoting Coach]")).toEqual({ ok: false, key: "coach.send.tooLong", args: { length: 11001, max: 11000 } });
  });

  test("quotes go first under the header, one empty line apart; a quote alone is refused; the limit covers the whole", () => {
    const out = buildOutgoing(" why? ", [{ text: "line one\n\nline three" }, { text: "  " }, { text: "second" }], "[引用 Coach]");
    expect(out).toEqual({ ok: true, message: "[引用 Coach]\n> line one\n>\n> line three\n\n[引用 Coach]\n> second\n\nwhy?" });
    expect(buildOutgoing("  ", [{ text: "q" }], "h")).toEqual({ ok: false, key: "coach.send.quoteOnly" });
    expect(buildOutgoing("a".repeat(10990), [{ text: "0123456789" }], "[Quoting Coach]")).toMatchObject({ ok: false, key: "coach.send.quotedTooLong" });
  });

  test("a sent message reads back as quotes and text in either language's header", () => {
    expect(splitUserMessage("[Quoting Coach]\n> a\n>\n> b\n\n[引用 Coach]\n> c\n\nmy question")).toEqual({ quotes: ["a\n\nb", "c"], text: "my question" });
    expect(splitUserMessage("[Quoting Coach]\nno quote lines")).toEqual({ quotes: [], text: "[Quoting Coach]\nno quote lines" });
    expect(splitUserMessage("plain")).toEqual({ quotes: [], text: "plain" });
  });

  test.each([
    [1999, true],
    [2000, true],
    [2001, false],
  ])("a selected passage of %i characters may be quoted: %s", (length, fits) => {
    expect(quoteFits("q".repeat(length))).toBe(fits);
  });

  test("a selected passage loses its quote marks", () => {
    expect(normaliseQuote("> one\r\n>\n>two\n")).toBe("one\n\ntwo");
  });
});

describe("drafts", () => {
  test("keys per session, new conversation and no conversation", () => {
    expect(draftKey(7, false)).toBe("mirelo-zandit.coach-draft.session.7");
    expect(draftKey(undefined, true)).toBe("mirelo-zandit.coach-draft.NEW_CONVO");
    expect(draftKey(undefined, false, "side")).toBe("mirelo-zandit.coach-draft.PENDING_CONVO.pane-side");
  });

  test.each([
    [null, { text: "", quotes: [] }],
    ["old plain text", { text: "old plain text", quotes: [] }],
    ['{"v":2,"text":"t","quotes":[{"id":1,"text":"q"},{"id":"x","text":"bad"},{"id":2}]}', { text: "t", quotes: [{ id: 1, text: "q" }] }],
    ['{"v":2,"text":5}', { text: "", quotes: [] }],
    // JSON reads 1e999 as Infinity: an id that can name no quote is dropped, its neighbours kept.
    ['{"v":2,"text":"t","quotes":[{"id":1e999,"text":"a"},{"id":-1e999,"text":"b"},{"id":0,"text":"c"}]}', { text: "t", quotes: [{ id: 0, text: "c" }] }],
    ['{"v":1,"text":"t"}', { text: '{"v":1,"text":"t"}', quotes: [] }],
    ["{broken", { text: "{broken", quotes: [] }],
  ])("stored %s reads as %j", (raw, draft) => {
    expect(parseDraft(raw)).toEqual(draft);
  });

  test("a blank draft removes the key; clearing after a send removes the conversation-less keys too", () => {
    writeDraft("mirelo-zandit.coach-draft.session.1", { text: "hi", quotes: [] });
    expect(readDraft("mirelo-zandit.coach-draft.session.1").text).toBe("hi");
    writeDraft("mirelo-zandit.coach-draft.session.1", { text: "  ", quotes: [] });
    expect(localStorage.getItem("mirelo-zandit.coach-draft.session.1")).toBeNull();
    for (const k of ["session.1", "NEW_CONVO", "PENDING_CONVO", "session.2"]) localStorage.setItem(`mirelo-zandit.coach-draft.${k}`, "x");
    clearDrafts("mirelo-zandit.coach-draft.session.1");
    expect(Object.keys(localStorage).filter((k) => k.includes("coach-draft"))).toEqual(["mirelo-zandit.coach-draft.session.2"]);
  });
});

describe("queued messages", () => {
  const a = (n: number) => "a".repeat(n);
  // The chip shows the message on one line and cuts it after 96 characters.
  test.each([
    [a(95), a(95)],
    [a(96), a(96)],
    [a(97), `${a(96)}…`],
    [`  ${a(48)}\n\n\t${a(47)}  `, `${a(48)} ${a(47)}`],
    [`${a(48)}\n${a(48)}`, `${a(48)} ${a(47)}…`],
  ])("%j shows as %j", (text, chip) => {
    expect(queueChipText(text)).toBe(chip);
  });
});

describe("replies", () => {
  test("display guard: 64 block characters in a row, or a dense long reply", () => {
    expect(guardReply("█".repeat(64)).corrupted).toBe(true);
    expect(guardReply("█".repeat(63)).corrupted).toBe(false);
    expect(guardReply("█a".repeat(59) + "█").corrupted).toBe(false);
    expect(guardReply("█a".repeat(60)).corrupted).toBe(true);
    expect(guardReply("fine reply").density).toBe(0);
  });

  const msg = (id: number, role: "user" | "assistant", created_at = "2026-12-14T10:00:00Z"): Message => ({ id, role, content: "", created_at });

  test("pairing without attachment times goes by position, the last analysis for later replies", () => {
    const messages = [msg(1, "assistant"), msg(2, "user"), msg(3, "assistant"), msg(4, "assistant"), msg(5, "assistant")];
    const pairs = pairReplies(messages, [{ id: 7 }, { id: 8 }, { id: 9 }]);
    expect([...pairs.entries()]).toEqual([
      [1, "analysis:7"],
      [3, "analysis:8"],
      [4, "analysis:9"],
      [5, "analysis:9"],
    ]);
    expect(pairReplies(messages, []).get(1)).toBeNull();
  });

  test("pairing with times takes the last analysis attached before the reply, else the first", () => {
    const refs = [
      { id: 1, attached_at: "2026-12-14 09:00:00" },
      { id: 2, attached_at: "2026-12-14T11:00:00Z" },
    ];
    const pairs = pairReplies(
      [msg(1, "assistant", "2026-12-14T08:00:00Z"), msg(2, "assistant", "2026-12-14T10:00:00Z"), msg(3, "assistant", "2026-12-14T12:00:00Z")],
      refs,
    );
    expect([...pairs.values()]).toEqual(["analysis:1", "analysis:1", "analysis:2"]);
    expect(readAttachTime("2026-12-14 09:00:00.5")).toBe(Date.parse("2026-12-14T09:00:00.5Z"));
    expect(readAttachTime("  ")).toBeNull();
  });
});

describe("home", () => {
  test.each([
    [new Date(2026, 11, 2, 4, 59), "coach.home.greeting.lateNight1"],
    [new Date(2026, 11, 2, 5, 0), "coach.home.greeting.morning1"],
    [new Date(2026, 11, 3, 11, 0), "coach.home.greeting.noon2"],
    [new Date(2026, 11, 3, 17, 59), "coach.home.greeting.afternoon2"],
    [new Date(2026, 11, 4, 23, 59), "coach.home.greeting.evening1"],
  ])("%s greets with %s", (date, key) => {
    expect(greetingKey(date)).toBe(key);
  });
});

describe("work stream", () => {
  const done = (key: string, label: string, extra: Partial<ToolStep> = {}): Segment => ({
    kind: "tool",
    step: { key, label, meta: null, state: "done", command: "read", ...extra },
  });

  test("every command has a label in both languages", () => {
    for (const key of Object.values(COMMAND_LABEL_KEYS)) {
      expect(DICTIONARIES["en-US"][key], key).toBeTruthy();
      expect(DICTIONARIES["zh-CN"][key], key).toBeTruthy();
    }
    expect(Object.keys(COMMAND_LABEL_KEYS)).toHaveLength(46);
  });

  test("finished calls with the same label group; three Read file of 12.5 s in total", () => {
    const rows = deriveRows([
      done("a", "Read file", { durationMs: 5000 }),
      done("b", "Read file", { durationMs: 5000 }),
      done("c", "Read file", { durationMs: 2500 }),
      done("d", "Browse files"),
    ]);
    expect(rows.map((r) => r.kind)).toEqual(["group", "group"]);
    const group = rows[0].kind === "group" ? rows[0] : null;
    expect(groupText("Read file", group!.steps, t)).toBe("Read file · 3× · total 0:13");
    expect(
      groupText(
        "Read file",
        group!.steps.map((s) => ({ ...s, durationMs: 100 })),
        t,
      ),
    ).toBe("Read file · 3×");
    expect(groupText("Read file", group!.steps.slice(0, 1), t)).toBe("Read file");
  });

  test.each([
    [9960, "10.0s"],
    [10000, "0:10"],
    [3400, "3.4s"],
    [750000, "12:30"],
  ])("%s ms reads %s", (ms, text) => {
    expect(durationText(ms, t)).toBe(text);
  });

  test("clock, previews and details", () => {
    expect(clockText(7)).toBe("0:07");
    const step: ToolStep = {
      key: "s",
      label: "Read file",
      meta: "m",
      state: "fail",
      command: "read",
      argsPreview: '{"path": "notes/a.md"}',
      resultPreview: "denied",
    };
    expect(stepPreviews(step)).toEqual(['{"path": "notes/a.md"}', "denied"]);
    expect(stepPreviews({ ...step, state: "done" })).toEqual(['{"path": "notes/a.md"}']);
    expect(stepPreviews({ ...step, state: "done", argsPreview: " " })).toEqual(["denied"]);
    expect(stepDetail(step)).toBe("notes/a.md");
    expect(stepDetail({ ...step, argsPreview: "{}" })).toBe("m");
  });

  test("summary: live with the first active label, else the worked time", () => {
    const rows = deriveRows([
      { kind: "thinking", key: "t", text: "x", streaming: false, startedAtMs: 1000, frozenMs: 2000 },
      { kind: "tool", step: { key: "s", label: "Read file", meta: null, state: "active", command: "read", startedAtMs: 4000 } },
    ]);
    expect(summarise(rows, t)).toEqual({ live: true, start: 1000, end: 3000, activity: "Read file" });
    expect(deriveRows([{ kind: "thinking", key: "t", text: " ", streaming: false, startedAtMs: null, frozenMs: null }])).toEqual([]);
  });

  test("renders nothing without rows unless stopped; a stopped block ends with its row", () => {
    setLocale("en-US");
    expect(render(<WorkStream segments={[]} />).container.innerHTML).toBe("");
    const { container } = render(<WorkStream segments={[]} outcome="stopped" />);
    expect(container.textContent).toContain("Reply stopped — ask again");
  });

  // A step without times cannot say how long the work took: the title says how the run ended instead.
  test.each([
    [undefined, "Work in progress"],
    ["done", "Work done"],
    ["stopped", "Work stopped"],
    ["failed", "Work ended with an error"],
  ] as const)("a block of a run that ended %s is titled %s", (outcome, title) => {
    setLocale("en-US");
    const { container } = render(<WorkStream segments={[done("a", "Read file")]} outcome={outcome} />);
    expect(container.querySelector(".task6-work-title")?.textContent).toBe(title);
    expect(container.querySelector(".task6-shimmer")).toBeNull();
  });

  test("an unknown command shows its name with the default glyph; a failed step opens both previews", () => {
    setLocale("en-US");
    const { container } = render(
      <WorkStream
        segments={[
          { kind: "tool", step: { key: "s", label: "brand.new", meta: null, state: "fail", command: "brand.new", argsPreview: "ARGS", resultPreview: "RESULT" } },
        ]}
      />,
    );
    click(container.querySelector(".task6-work-summary"));
    expect(container.querySelector(".task6-work-label")?.textContent).toBe("brand.new");
    click(container.querySelector('[aria-label="Expand brand.new details"]'));
    expect(Array.from(container.querySelectorAll("pre")).map((p) => p.textContent)).toEqual(["ARGS", "RESULT"]);
  });
});
