import { afterEach, expect, test } from "vitest";
import { setLocale } from "../../../src/services/i18n";
import { buildCoachAnalysisDraft } from "../../../src/history/present";

afterEach(() => setLocale("zh-CN"));

const draftOf = (scenario: string, ref: string) => buildCoachAnalysisDraft({ runs: [{ scenario, created_at: null, run_ref: ref }], analyses: [] });

test.each([
  ["23 characters", "x".repeat(23), "x".repeat(23)],
  ["24 characters", "x".repeat(24), "x".repeat(24)],
  ["25 characters", "x".repeat(25), `${"x".repeat(24)}…`],
  ["trimmed first", `  ${"x".repeat(24)}  `, "x".repeat(24)],
])("a draft names a scenario of %s as %j", (_name, scenario, shown) => {
  setLocale("en-US");
  expect(draftOf(scenario, "run:1")).toBe(`Please analyze this training run: ${shown}, Time unknown (run:1), and discuss the main issues and how to improve.`);
});

test.each([
  [239, true],
  [240, true],
  [241, false],
])("a draft of %i characters keeps the scenario names: %j", (length, named) => {
  setLocale("en-US");
  const full = (ref: string) => `Please analyze this training run: Tile Frenzy, Time unknown (${ref}), and discuss the main issues and how to improve.`;
  const ref = "r".repeat(1 + length - full("r").length);
  expect(full(ref)).toHaveLength(length);
  expect(draftOf("Tile Frenzy", ref)).toBe(
    named ? full(ref) : `Please analyze this training run: Time unknown (${ref}), and discuss the main issues and how to improve.`,
  );
});
