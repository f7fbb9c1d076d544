// How records are shown: the labels, dates, statuses and summaries each screen derives from raw records.
import { afterEach, describe, expect, test } from "vitest";
import { buildCoachAnalysisDraft, getHistoryStatusText, finalizationPendingText } from "../../src/history/present";
import { computeAnalysisEtaSeconds } from "../../src/coach/analysisEta";
import { describeCaptureRunEvent, summarizeCaptureRunStatus } from "../../src/settings/captureRuns";
import { formatHistoryDate, presentRecordLabel } from "../../src/services/recordText";
import { presentAnalysisWorkspace } from "../../src/coach/video/analysisView";
import { presentStorageCategories } from "../../src/settings/storageCategories";
import { readLastCoachSessionId } from "../../src/shell/storedValues";
import { setLocale } from "../../src/services/i18n";

afterEach(() => setLocale("zh-CN"));

function record(result: Record<string, unknown>, extra: Record<string, unknown> = {}) {
  return {
    id: 7,
    training_at: "2026-12-01T10:00:00Z",
    analysis_completed_at: "2026-12-01T10:05:00Z",
    history: { scenario: "From history", visual_replay: { kind: "seekable_mp4" } },
    result: {
      schema_version: "analysis_result.v2",
      input_snapshot: { scenario: "Pasu Voltaic", scenario_resolution: { claim_ceiling: "family_specific", family_analyzer_dispatch: "allowed" } },
      deterministic: { support_status: "supported", timeline: [{ type: "kill", time_s: 1 }, {}, "x", { event_type: "miss", id: "m1" }] },
      evidence: { sources: [] },
      ...result,
    },
    ...extra,
  };
}

describe("analysis workspace", () => {
  test("presents a v2 result: family, video kind, scenario and timeline", () => {
    setLocale("en-US");
    const view = presentAnalysisWorkspace(record({}))!;
    expect(view.family.status).toBe("supported");
    expect(view.video.kind).toBe("seekable");
    expect(view.scenario).toBe("Pasu Voltaic");
    expect(view.timeline.map((e) => [e.type, e.label])).toEqual([
      ["kill", "kill"],
      ["miss", "m1"],
    ]);
  });

  test.each([
    ["older version", { schema_version: "analysis_result.v1" }],
    ["no evidence", { evidence: undefined }],
    ["evidence without sources", { evidence: {} }],
  ])("%s presents as nothing", (_name, patch) => {
    expect(presentAnalysisWorkspace(record(patch))).toBeUndefined();
  });

  test.each([
    [{ support_status: "outcome_only" }, {}, "outcome-only"],
    [{ support_status: "partial" }, {}, "descriptive"],
    [{ support_status: "supported" }, { claim_ceiling: "descriptive_only" }, "descriptive"],
    [{ support_status: "supported" }, { claim_ceiling: "family_specific", family_analyzer_dispatch: "blocked" }, "unavailable"],
  ])("family status %#", (deterministic, resolution, expected) => {
    const view = presentAnalysisWorkspace(record({ deterministic, input_snapshot: { scenario: "S", scenario_resolution: resolution } }))!;
    expect(view.family.status).toBe(expected);
  });
});

describe("record label", () => {
  test.each([["/tmp/x/scenario"], ["run:123"], ["ANALYSIS:9"], ["my token run"], ["C:\\Users\\x"], ["a".repeat(161)], ["tab\there"]])(
    "%j shows the unnamed-scenario text",
    (scenario) => {
      setLocale("en-US");
      expect(presentRecordLabel({ scenario, titleOnly: true })).toBe("Unnamed scenario");
    },
  );

  test("the full label keeps ISO times and falls back for missing ones", () => {
    setLocale("en-US");
    expect(presentRecordLabel({ scenario: "1w4ts", trainingAt: "2026-12-01T10:00:00Z", analysisCompletedAt: "bad" })).toBe(
      "1w4ts | Trained: 2026-12-01T10:00:00Z | Analyzed: analysis pending",
    );
  });
});

describe("history helpers", () => {
  test("dates read as today, yesterday or month and day", () => {
    setLocale("en-US");
    const now = new Date(2026, 11, 14, 15, 0);
    expect(formatHistoryDate(new Date(2026, 11, 14, 9, 5).toISOString(), now)).toBe("Today 09:05");
    expect(formatHistoryDate(new Date(2026, 11, 13, 23, 59).toISOString(), now)).toBe("Yesterday 23:59");
    expect(formatHistoryDate(new Date(2026, 10, 2, 7, 0).toISOString(), now)).toBe("11/2 07:00");
    expect(formatHistoryDate("not a date", now)).toBe("not a date");
    expect(formatHistoryDate(undefined, now)).toBe("Time unknown");
  });

  test("statuses map through the table, anything else is the fallback", () => {
    setLocale("en-US");
    expect(getHistoryStatusText("finalized")).toBe("Completed");
    expect(getHistoryStatusText("source_unavailable")).toBe(getHistoryStatusText("unavailable"));
    expect(getHistoryStatusText("toString")).toBe("Unavailable");
  });

  test("analysis estimate: median rounded up to 5 s, per type with 3 samples", () => {
    const now = Date.parse("2026-12-14T12:00:00Z");
    const s = (seconds: number, type = "flicking") => ({
      status: "done",
      analysis_type: type,
      created_at: "2026-12-14T10:00:00Z",
      finished_at: new Date(Date.parse("2026-12-14T10:00:00Z") + seconds * 1000).toISOString(),
    });
    expect(computeAnalysisEtaSeconds([s(40), s(50), s(70)], undefined, now)).toBe(50);
    expect(computeAnalysisEtaSeconds([s(2)], undefined, now)).toBe(5);
    expect(computeAnalysisEtaSeconds([s(3601)], undefined, now)).toBeUndefined();
    expect(computeAnalysisEtaSeconds([s(10, "a"), s(10, "a"), s(10, "a"), s(100, "b")], "a", now)).toBe(10);
    expect(computeAnalysisEtaSeconds([s(10, "a"), s(100, "b")], "a", now)).toBe(55);
    // Always up to the next 5 s, never to the nearest.
    expect(computeAnalysisEtaSeconds([s(51)], undefined, now)).toBe(55);
    expect(computeAnalysisEtaSeconds([s(61.2)], undefined, now)).toBe(65);
  });

  test("a long draft is rebuilt with times only", () => {
    setLocale("en-US");
    const long = { scenario: "A very long scenario name that goes on", created_at: undefined, run_ref: "run:1" };
    const runs = [1, 2, 3, 4].map((n) => ({ ...long, run_ref: `run:${n}` }));
    expect(buildCoachAnalysisDraft({ runs: runs.slice(0, 1), analyses: [] })).toBe(
      "Please analyze this training run: A very long scenario nam…, Time unknown (run:1), and discuss the main issues and how to improve.",
    );
    expect(buildCoachAnalysisDraft({ runs, analyses: [] })).toBe(
      "Please analyze these training runs: Time unknown (run:1); Time unknown (run:2); Time unknown (run:3); Time unknown (run:4), and discuss the main issues and how to improve.",
    );
    expect(buildCoachAnalysisDraft({ runs: [], analyses: [] })).toBe("");
  });

  test("storage categories come in their fixed order", () => {
    setLocale("en-US");
    expect(presentStorageCategories({ run_video_bytes: 5, analysis_artifacts_bytes: "x" }).map((r) => r.bytes)).toEqual([0, 5, 0, 0, 0]);
  });

  test.each([["0"], ["abc"], ["-3"], ["1.5"]])("stored last session %j reads as nothing", (value) => {
    expect(readLastCoachSessionId({ getItem: () => value, setItem: () => {} })).toBeUndefined();
  });
});

describe("capture runs", () => {
  test.each([
    [{ video_error: "video_waiting_artifact", finalization_state: "finalized" }, "pending", "Organising"],
    [{ video_error: "video_odd_code" }, "not_recorded", "Not recorded (video_odd_code)"],
    [{ video_error: "video_capture_session_mismatch" }, "not_recorded", "Not recorded (MZ was restarted after this run, so the replay footage wasn't kept)"],
    [{ finalization_state: "capturing" }, "pending", "Organising"],
    [{ video_attached: true }, "attached", "Footage recorded"],
    [{}, "not_recorded", "No footage"],
  ])("video %#", (input, status, label) => {
    setLocale("en-US");
    const d = describeCaptureRunEvent(input);
    expect([d.videoStatus, d.videoLabel]).toEqual([status, label]);
  });

  test("summaries and finalisation texts", () => {
    setLocale("en-US");
    expect(summarizeCaptureRunStatus("not_recorded", "attached")).toEqual({ word: "Not recorded", tone: "working" });
    expect(summarizeCaptureRunStatus("attached", "missing")).toEqual({ word: "Missing", tone: "missing" });
    expect(summarizeCaptureRunStatus("attached", "pending").tone).toBe("working");
    expect(finalizationPendingText("waiting_for_sources")).toBe("Waiting for the training data");
    expect(finalizationPendingText("other")).toBeUndefined();
    expect(describeCaptureRunEvent({ scenario: "  ", video_attached: true, raw_attached: true })).toMatchObject({ scenario: "Unknown scenario", healthy: true });
  });
});
