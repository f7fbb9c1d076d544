import { afterEach, describe, expect, test } from "vitest";
import { setLocale } from "../../../src/services/i18n";
import { applyFilter, dayGroups, isStale, limitationText, pollPeriod, readiness, refreshAge, runIssue, someBecameReady } from "../../../src/history/model";

afterEach(() => setLocale("zh-CN"));

describe("limitation and issue texts", () => {
  test.each([
    ["raw_not_present", "Raw Not provided"],
    ["stats_failed", "Stats read failed"],
    ["performance_invalid", "Performance content changed"],
    ["video_missing", "Video Not provided"],
    ["video_unavailable", "Video Source unavailable"],
    ["canonical_window_missing", "Time window not aligned"],
    ["trace_frobbed", "trace frobbed"],
    ["nounderscore", "nounderscore"],
    ["_leading", "_leading"],
  ])("%s", (code, expected) => {
    setLocale("en-US");
    expect(limitationText(code)).toBe(expected);
  });

  test.each([
    [
      "source gone wins",
      { finalization_state: "unavailable", finalization_error: "trace_waiting_snapshot", limitations: ["raw_failed"] },
      "The training source is no longer available",
    ],
    [
      "pending text next",
      { finalization_state: "finalizing", finalization_error: "waiting_for_sources", limitations: ["raw_failed"] },
      "Waiting for the training data",
    ],
    ["limitations joined", { finalization_state: "finalized", limitations: ["raw_failed", "video_missing"] }, "Raw read failed; Video Not provided"],
    ["nothing", { finalization_state: "finalized", limitations: [] }, undefined],
  ])("run issue: %s", (_name, run, expected) => {
    setLocale("en-US");
    expect(runIssue(run)).toBe(expected);
  });
});

describe("polling and readiness", () => {
  test.each([
    ["no runs: slowly", [], 20000],
    ["a run still finalizing", [{ finalization_state: "finalized" }, { finalization_state: "finalizing" }], 5000],
    ["every run final", [{ finalization_state: "finalized" }, { finalization_state: "source_unavailable" }, { finalization_state: "unavailable" }], null],
  ])("%s", (_name, runs, expected) => {
    expect(pollPeriod(runs)).toBe(expected);
  });

  const run = (ref: string, state: string, modes: string[] = ["input_native"]) => ({ run_ref: ref, finalization_state: state, supported_input_modes: modes });
  test.each([
    ["first computation", null, [run("a", "finalized")], false],
    ["a listed run became ready", [run("a", "finalizing")], [run("a", "finalized")], true],
    ["a new run that is already ready", [run("a", "finalizing")], [run("a", "finalizing"), run("b", "finalized")], false],
    ["finalized without input modes is not ready", [run("a", "finalizing")], [run("a", "finalized", [])], false],
  ])("ready toast: %s", (_name, before, now, expected) => {
    expect(someBecameReady(before ? readiness(before) : null, readiness(now))).toBe(expected);
  });
});

test("filter: trimmed, case-insensitive, records without a scenario drop out", () => {
  const rows = [{ scenario: "VT Pasu" }, { scenario: null }, { scenario: "Tile Frenzy" }];
  expect(applyFilter(rows, "  pasu ")).toEqual([{ scenario: "VT Pasu" }]);
  expect(applyFilter(rows, "")).toHaveLength(3);
});

test("day groups follow the first row's order and unreadable times group together", () => {
  setLocale("en-US");
  const now = new Date(2026, 11, 14, 12, 0);
  const at = (d: number, h: number) => new Date(2026, 11, d, h).toISOString();
  const rows = [at(14, 9), at(13, 23), "bad", at(14, 1), at(2, 1), null];
  expect(dayGroups(rows, (r) => r, now).map((g) => [g.label, g.rows.length])).toEqual([
    ["Today", 2],
    ["Yesterday", 1],
    ["Time unknown", 2],
    ["12/2", 1],
  ]);
});

test("the same records grouped again read their day afresh once the day or the language changes", () => {
  setLocale("en-US");
  const at = (d: number, h: number) => ({ training_at: new Date(2026, 11, d, h).toISOString() });
  const rows = [at(14, 9), at(13, 23)];
  const timeOf = (r: { training_at: string }) => r.training_at;
  const group = (now: Date) => dayGroups(rows, timeOf, now).map((g) => [g.label, g.rows.length]);
  expect(group(new Date(2026, 11, 14, 12))).toEqual([
    ["Today", 1],
    ["Yesterday", 1],
  ]);
  expect(group(new Date(2026, 11, 15, 0, 1))).toEqual([
    ["Yesterday", 1],
    ["12/13", 1],
  ]);
  setLocale("zh-CN");
  expect(group(new Date(2026, 11, 15, 0, 1))).toEqual([
    ["昨天", 1],
    ["12月13日", 1],
  ]);
});

test.each([
  [0, "0 seconds ago"],
  [59_999, "59 seconds ago"],
  [60_000, "1 minutes ago"],
  [3_600_000, "1 hours ago"],
  [-5_000, "0 seconds ago"],
])("refresh age after %i ms", (ms, expected) => {
  setLocale("en-US");
  expect(refreshAge(1_000_000, 1_000_000 + ms)).toBe(expected);
});

describe("staleness of the last refresh", () => {
  const t0 = 1_000_000;
  test.each([
    [null, t0, false],
    [t0, t0, false],
    [t0, t0 + 119_999, false],
    [t0, t0 + 120_000, true],
    [t0, t0 + 120_001, true],
  ])("refreshed at %j, now %j: stale %j", (lastUpdated, now, stale) => {
    expect(isStale(lastUpdated, now)).toBe(stale);
  });
});
