import { describe, expect, test } from "vitest";
import {
  buildDiagnostic,
  cutReplyText,
  decideSegmentState,
  effectiveGenerationStatus,
  hasLeakedCode,
  isStale,
  isValidPresentation,
  noteKey,
  overBudget,
  presentationFromText,
  toAssistantAction,
  type OpenUiSegment,
  type ParseSummary,
  type Presentation,
} from "../../../src/coach/genui/presentation";

const seg = (source: string, version = "1.1.0", library = "coach-openui"): OpenUiSegment => ({
  id: "seg:1",
  kind: "openui",
  source,
  library_id: library,
  library_version: version,
});
const parsed = (over: Partial<ParseSummary> = {}): ParseSummary => ({ hasRoot: true, statementCount: 2, hasQueryOrMutation: false, errors: [], ...over });

describe("cutting reply text into segments", () => {
  test.each([
    [
      "a fenced openui-lang block between paragraphs gives text, UI, text",
      "Intro\n```openui-lang\nroot = Stack([])\n```\nOutro\n",
      [
        { kind: "text", text: "Intro\n" },
        { kind: "openui", source: "root = Stack([])" },
        { kind: "text", text: "\nOutro\n" },
      ],
    ],
    [
      "CRLF lines keep their ends; the source loses its trailing one",
      "A\r\n```openui-lang  \r\nx = 1\r\n```\r\nB",
      [
        { kind: "text", text: "A\r\n" },
        { kind: "openui", source: "x = 1" },
        { kind: "text", text: "\r\nB" },
      ],
    ],
    ["another fenced block is dropped with one empty line after it", "A\n```python\nprint(1)\n```\n\nB", [{ kind: "text", text: "A\nB" }]],
    ["an unclosed code block hides the rest", "A\n~~~\nsecret\nmore", [{ kind: "text", text: "A\n" }]],
    [
      "an unclosed openui-lang block takes the rest",
      "A\n````openui-lang\nroot = Stack([])\n```\nstill source",
      [
        { kind: "text", text: "A\n" },
        { kind: "openui", source: "root = Stack([])\n```\nstill source" },
      ],
    ],
    ["a fence still being streamed is not shown", "Text\n``", [{ kind: "text", text: "Text\n" }]],
    ["three backticks and a partial tag hide the streamed block", "Text\n```openu", [{ kind: "text", text: "Text\n" }]],
    ["an empty openui-lang block gives nothing", "```openui-lang\n```\n", [{ kind: "text", text: "\n" }]],
  ])("%s", (_name, text, expected) => {
    expect(cutReplyText(text)).toEqual(expected);
  });

  test("a reply without a presentation is wrapped with positional ids and the coach library", () => {
    const p = presentationFromText("Hi\n```openui-lang\nroot = Stack([])\n```", "m1", null, "stopped");
    expect(isValidPresentation(p)).toBe(true);
    expect(p).toMatchObject({ message_id: "m1", run_id: null, revision: 1, generation_status: "stopped", cause: "stopped" });
    expect(p.segments.map((s) => s.id)).toEqual(["seg:0", "seg:1"]);
    expect(p.segments[1]).toMatchObject({ library_id: "coach-openui", library_version: "1.1.0" });
  });
});

describe("presentation records", () => {
  const valid: Presentation = {
    schema_version: "coach_presentation.v1",
    message_id: 7,
    run_id: "run:1",
    revision: 2,
    generation_status: "completed",
    segments: [{ id: "a", kind: "text", text: "x" }],
  };
  test("validity, staleness and the effective generation status", () => {
    expect(isValidPresentation(valid)).toBe(true);
    expect(isValidPresentation({ ...valid, revision: Number.NaN })).toBe(false);
    expect(isValidPresentation({ ...valid, generation_status: "done" })).toBe(false);
    expect(isValidPresentation({ ...valid, segments: [{ id: "a", kind: "openui", source: "x" }] })).toBe(false);
    expect(isStale(valid, { ...valid, revision: 3 })).toBe(true);
    expect(isStale(valid, { ...valid, revision: 3, run_id: "run:2" })).toBe(false);
    expect(effectiveGenerationStatus("stopped", valid)).toBe("stopped");
    expect(effectiveGenerationStatus("completed", { ...valid, generation_status: "streaming" })).toBe("completed");
    expect(effectiveGenerationStatus("streaming", valid)).toBe("completed");
  });
});

describe("guards", () => {
  test.each([
    ["root = Stack(", true],
    ["Note (see above)", true],
    ["  $x=Foo (1)", true],
    ["结论 (见上)", false],
    ["12 (kills)", false],
    ["Plain sentence here.", false],
  ])("leaked code in %j: %s", (line, leaked) => expect(hasLeakedCode(`Intro\n${line}\n`)).toBe(leaked));

  test("budget: more than 65536 bytes or more than two charts", () => {
    expect(overBudget("a".repeat(65536))).toBe(false);
    expect(overBudget("a".repeat(65537))).toBe(true);
    expect(overBudget("é".repeat(32769))).toBe(true);
    expect(overBudget("a = BarChart(x)\nb = LineChart (y)")).toBe(false);
    expect(overBudget("a = BarChart(x)\nb = LineChart(y)\nc = PieChart(z)")).toBe(true);
    expect(overBudget("Chart(a) Chart(b) Chart(c) _xChart(d)")).toBe(false);
  });
});

describe("segment states and notes", () => {
  const decide = (over: Partial<Parameters<typeof decideSegmentState>[0]>) =>
    decideSegmentState({ segment: seg("root = Stack([])"), generation: "completed", parse: parsed(), renderErrors: [], rendererThrew: false, ...over });

  test.each([
    ["another version", { segment: seg("x", "1.2.0") }, "failed", "unsupported_library", "coach.presentation.unsupported"],
    ["three charts", { segment: seg("a=BarChart()\nb=BarChart()\nc=BarChart()") }, "failed", "budget_exceeded", "coach.presentation.budget"],
    ["a query statement", { parse: parsed({ hasQueryOrMutation: true }) }, "failed", "parse_error", "coach.presentation.parse"],
    ["still streaming", { generation: "streaming" as const }, "rendering", null, "coach.presentation.parse"],
    ["no parse yet", { parse: null }, "rendering", null, "coach.presentation.parse"],
    ["stopped with a root", { generation: "stopped" as const }, "degraded", "stopped", "coach.presentation.interrupted"],
    [
      "interrupted without a root",
      { generation: "interrupted" as const, parse: parsed({ hasRoot: false }) },
      "failed",
      "process_interrupted",
      "coach.presentation.interrupted",
    ],
    ["failed generation without a root", { generation: "failed" as const, parse: parsed({ hasRoot: false }) }, "failed", null, "coach.presentation.failed"],
    ["unknown component with a root", { parse: parsed({ errors: [{ code: "unknown-component" }] }) }, "degraded", "unknown_component", "coach.presentation.partial"],
    ["a missing property", { parse: parsed({ errors: [{ code: "missing-required" }] }) }, "degraded", "parse_error", "coach.presentation.partial"],
    ["a render error", { renderErrors: [{ code: "render-error", severity: "error" }] }, "degraded", "render_error", "coach.presentation.partial"],
    ["a render warning only", { renderErrors: [{ code: "render-error", severity: "warning" }] }, "ready", null, "coach.presentation.parse"],
    [
      "no root and an unknown component",
      { parse: parsed({ hasRoot: false, errors: [{ code: "unknown-component" }] }) },
      "failed",
      "unknown_component",
      "coach.presentation.parse",
    ],
    ["the renderer threw", { rendererThrew: true }, "failed", "render_error", "coach.presentation.parse"],
  ])("%s", (_name, over, state, cause, key) => {
    const verdict = decide(over);
    expect(verdict).toEqual({ state, cause });
    if (state !== "ready" && state !== "rendering") expect(noteKey(verdict, (over as { generation?: "failed" }).generation ?? "completed")).toBe(key);
  });

  test("the diagnostic record names the stage and keeps known codes once", () => {
    const record = buildDiagnostic({
      context: { conversationId: 3, messageId: "m".repeat(300), runId: null, segmentId: "seg:1", revision: 1, generationStatus: "completed" },
      verdict: { state: "degraded", cause: "parse_error" },
      libraryId: "coach-openui",
      libraryVersion: "1.1.0",
      source: "root = Stack([])",
      parse: parsed({ hasRoot: false, statementCount: 1 }),
      errors: [{ code: "missing-required" }, { code: "missing-required" }, { code: "weird" }],
    });
    expect(record).toMatchObject({
      event: "coach_openui",
      conversation_id: 3,
      run_id: null,
      render_state: "degraded",
      cause: "parse_error",
      stage: "parse",
      source_length: 16,
      root_present: false,
      statement_count: 1,
      codes: ["missing-required", "unknown-error", "no-root"],
    });
    expect((record.message_id as string).length).toBe(256);
    const budget = buildDiagnostic({
      ...{ context: { conversationId: null, messageId: 1, runId: 2, segmentId: "s", revision: 1, generationStatus: "completed" } },
      verdict: { state: "failed", cause: "budget_exceeded" },
      libraryId: "x",
      libraryVersion: "y",
      source: "",
      parse: null,
      errors: [],
    });
    expect(budget).toMatchObject({ stage: "budget", message_id: "1", run_id: "2", codes: [] });
  });
});

describe("button actions", () => {
  test("a ToAssistant message becomes a coach_ui_action.v1 record; blank or over 2000 characters does not", () => {
    const record = toAssistantAction("  Show my misses  ", 42, "seg:1");
    expect(record).toMatchObject({ schema_version: "coach_ui_action.v1", message_id: "42", segment_id: "seg:1", kind: "to_assistant", message: "Show my misses" });
    expect(record!.interaction_id).toMatch(/^[0-9a-f-]{36}$|^openui-action-/);
    expect(toAssistantAction("   ", 1, "s")).toBeNull();
    expect(toAssistantAction("x".repeat(2001), 1, "s")).toBeNull();
    expect(toAssistantAction("x".repeat(2000), 1, "s")).not.toBeNull();
  });
});
