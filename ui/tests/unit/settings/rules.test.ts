import { describe, expect, test } from "vitest";
import { translate, type TextKey } from "../../../src/services/i18n";
import { apiErrorFromResponse, DesktopRuntimeUnavailableError, ResponseShapeError } from "../../../src/services/client";
import {
  GIB,
  MAX_REASON_CHARS,
  calibrationFields,
  cleanupLimit,
  cleanupRunRows,
  encoderChip,
  folderStatus,
  foldCaptureStatus,
  formatUsageBytes,
  isSteamIdentity,
  migrationLine,
  calibrationText,
  profileAction,
  profileUpdateBody,
  recentRuns,
  refusedInput,
  sectionForHash,
  type ProviderProfile,
} from "../../../src/settings/rules";
import { cacheHitRate, formatTokens, monthOfKey, usageTimeLabel } from "../../../src/account/usage";

const en = (key: TextKey, args?: Record<string, unknown>) => translate("en-US", key, args);
const zh = (key: TextKey, args?: Record<string, unknown>) => translate("zh-CN", key, args);

describe("section routing", () => {
  test.each([
    ["#app-update", "general"],
    ["#profile", "general"],
    ["#external-telemetry", "capture"],
    ["#advanced", "capture"],
    ["#kovaak-directories", "kovaak"],
    ["#llm-provider", "llm-provider"],
    ["#storage", "storage"],
    ["#performance", "performance"],
    ["#knowledge", "knowledge"],
    ["", "general"],
    ["#constructor", "general"],
    ["#Storage", "general"],
  ])("%j opens %s", (hash, section) => {
    expect(sectionForHash(hash)).toBe(section);
  });
});

describe("sizes", () => {
  test.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    ["12", "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1048576 * 1.5, "1.5 MB"],
    [5 * GIB, "5.0 GB"],
    [3 * 1024 * GIB, "3072.0 GB"],
  ])("usage format of %j is %s", (value, text) => {
    expect(formatUsageBytes(value)).toBe(text);
  });
});

describe("migration line", () => {
  test.each([
    [{ phase: "planned" }, "Migration starts the next time the app starts.", false],
    [{ phase: "running", totalBytes: 200, copiedBytes: 50 }, "Migrating data: 25% (50 B/200 B)", false],
    [{ phase: "running", totalBytes: 100, copiedBytes: 150 }, "Migrating data: 100% (150 B/100 B)", false],
    [
      { phase: "running", totalBytes: 0, copiedBytes: 2048, movedEntries: ["a"], pendingEntries: ["b", "c"] },
      "Migrating data: 1/3 top-level entries, 2.0 KB/0 B",
      false,
    ],
    [{ phase: "partial", pendingEntries: ["a", "b"] }, "2 entries pending (files in use); migration resumes automatically the next time the app starts.", false],
    [
      { phase: "failed", error: "insufficient_space: need 9 bytes + headroom, available 1 bytes" },
      "The last migration did not finish (not enough space at the target). No data was lost; it resumes automatically on the next start.",
      true,
    ],
    [
      { phase: "failed", error: "source_missing: /mnt/x" },
      "The last migration did not finish (the source data folder is missing, the external drive may be disconnected). No data was lost; it resumes automatically on the next start.",
      true,
    ],
    [
      { phase: "failed", error: "target_unavailable: denied" },
      "The last migration did not finish (the target location is not writable). No data was lost; it resumes automatically on the next start.",
      true,
    ],
    [
      { phase: "failed", error: null },
      "The last migration did not finish (unknown cause, see the run logs). No data was lost; it resumes automatically on the next start.",
      true,
    ],
    [{ phase: "done" }, "Data migration complete.", false],
  ])("%j", (migration, text, failed) => {
    expect(migrationLine(migration, en)).toEqual({ text, failed });
  });

  test("no record, no line", () => {
    expect(migrationLine(null, en)).toBeNull();
  });

  // A move that could not finish: what the user is told depends on what reached the new root.
  const HERE = "/home/player/.local/share/mz";
  const entryError = "runs: copy sub/a.bin: Input/output error";
  test.each([
    [
      "given up after moving something: brought back at the next start, the worker's reason shown",
      { sourceRoot: "/mnt/new", phase: "planned", movedEntries: [], pendingEntries: [], returnEntries: ["runs"], error: entryError },
      HERE,
      `The move to the new location could not finish (${entryError}). The data already moved is brought back to the old location at the next start.`,
      `迁移到新位置没有完成（${entryError}）。已经迁移过去的数据会在下次启动时搬回原来的位置。`,
    ],
    [
      "given up for a known reason: the reason from the table",
      { sourceRoot: "/mnt/new", phase: "planned", returnEntries: ["runs", "sessions"], error: "insufficient_space: need 9 bytes + headroom, available 1 bytes" },
      HERE,
      "The move to the new location could not finish (not enough space at the target). The data already moved is brought back to the old location at the next start.",
      "迁移到新位置没有完成（目标位置空间不足）。已经迁移过去的数据会在下次启动时搬回原来的位置。",
    ],
    [
      "dropped before anything moved: the data stayed",
      { sourceRoot: `${HERE}/`, phase: "failed", movedEntries: [], pendingEntries: [], error: "target_unavailable: denied" },
      HERE,
      "The move to the new location did not happen (the target location is not writable). Your data stayed where it was; you can choose another location.",
      "数据没有迁移到新位置（目标位置不可写入）。数据仍在原来的位置，可以另选一个位置。",
    ],
    [
      "failed with entries pending: still resumes",
      { sourceRoot: HERE, phase: "failed", movedEntries: [], pendingEntries: ["runs"], error: entryError },
      HERE,
      `The last migration did not finish (${entryError}). No data was lost; it resumes automatically on the next start.`,
      `上次迁移没有完成（${entryError}）。数据没有丢失；下次启动时会自动继续。`,
    ],
    [
      "failed on a missing source while running on the target: still resumes",
      { sourceRoot: "/mnt/usb/MZ", phase: "failed", movedEntries: [], pendingEntries: [], error: "source_missing: /mnt/usb/MZ" },
      HERE,
      "The last migration did not finish (the source data folder is missing, the external drive may be disconnected). No data was lost; it resumes automatically on the next start.",
      "上次迁移没有完成（源数据文件夹不存在，外接硬盘可能已断开）。数据没有丢失；下次启动时会自动继续。",
    ],
    [
      "a move back whose record lost its reason: still a move back",
      { sourceRoot: "/mnt/new", phase: "planned", returnEntries: ["runs"], error: null },
      HERE,
      "The move to the new location could not finish (unknown cause, see the run logs). The data already moved is brought back to the old location at the next start.",
      "迁移到新位置没有完成（原因未知，请查看运行日志）。已经迁移过去的数据会在下次启动时搬回原来的位置。",
    ],
  ])("%s", (_name, migration, root, english, chinese) => {
    expect(migrationLine(migration, en, root)).toEqual({ text: english, failed: true });
    expect(migrationLine(migration, zh, root)).toEqual({ text: chinese, failed: true });
  });

  test("the worker's own reason is shown as one bounded line", () => {
    const long = `runs: copy\n  ${"x/".repeat(200)}file: No space left on device`;
    const reason = migrationLine({ phase: "failed", pendingEntries: ["runs"], error: long }, en)!.text.match(/\((.*)\)\. No data/)![1];
    expect(reason).toBe(`${long.replace(/\s+/g, " ").slice(0, MAX_REASON_CHARS)}…`);
    const exact = "a".repeat(MAX_REASON_CHARS);
    expect(migrationLine({ phase: "failed", pendingEntries: ["runs"], error: exact }, en)!.text).toContain(`(${exact})`);
    expect(migrationLine({ phase: "failed", pendingEntries: ["runs"], error: "  " }, en)!.text).toContain("(unknown cause, see the run logs)");
  });
});

describe("cleanup", () => {
  test.each([
    ["0.5", { error: "settings.storage.cleanupCap.invalidLimit" }],
    ["0.99", { error: "settings.storage.cleanupCap.invalidLimit" }],
    ["", { error: "settings.storage.cleanupCap.invalidLimit" }],
    ["abc", { error: "settings.storage.cleanupCap.invalidLimit" }],
    ["1", { bytes: GIB }],
    ["2.5", { bytes: Math.round(2.5 * GIB) }],
    ["1048575", { bytes: 1048575 * GIB }],
    ["1048576", { bytes: 1048576 * GIB }],
    ["1048577", { error: "settings.storage.cleanupCap.tooLarge" }],
    ["99999999999", { error: "settings.storage.cleanupCap.tooLarge" }],
  ])("a cap of %j gives %j", (text, result) => {
    const limit = cleanupLimit(text);
    expect(limit).toEqual(result);
    if ("bytes" in limit) expect(Number.isSafeInteger(limit.bytes)).toBe(true);
  });

  test("runs with evidence, largest first, unknown sizes last; a raw-only run lists only raw", () => {
    const rows = cleanupRunRows([
      { id: 1, video_artifact_ref: null, trace_quality: { state: "pending" } },
      { id: 2, video_artifact_ref: null, trace_quality: { state: "attached" }, raw_size_bytes: 10, video_size_bytes: null },
      { id: 3, video_artifact_ref: "video:3", trace_quality: { state: "attached" }, video_size_bytes: 100, raw_size_bytes: -1 },
      { id: 4, video_artifact_ref: "video:4", trace_quality: null },
      { id: 5, video_artifact_ref: "video:5", trace_quality: { state: "attached" }, video_size_bytes: 50, raw_size_bytes: 60 },
    ]);
    expect(rows.map((r) => [r.run.id, r.kinds, r.size])).toEqual([
      [5, ["video", "raw"], 110],
      [3, ["video", "raw"], 100],
      [2, ["raw"], 10],
      [4, ["video"], null],
    ]);
  });
});

describe("capture and performance", () => {
  test.each([
    [null, "idle", "Not recording"],
    ["mediaFoundationHardwareH264", "ok", "Hardware encoding (low overhead)"],
    ["mediaFoundationHardwareAdapterLuidH264", "ok", "Hardware encoding (low overhead)"],
    ["mediaFoundationSoftwareH264", "warning", "Software encoding (high CPU usage, may stutter games)"],
    ["d3dFrameReadbackSinkWriter", "idle", "d3dFrameReadbackSinkWriter"],
  ])("encoder %j", (path, tone, text) => {
    expect(encoderChip(path, en)).toEqual({ tone, text });
  });

  test("two unavailable answers in a row are held back; the third is shown; another answer resets the count", () => {
    const ok = { availability: "available" };
    const down = { availability: "unavailable" };
    let s = foldCaptureStatus<Record<string, unknown>>(null, 0, ok);
    s = foldCaptureStatus(s.shown, s.unavailableRun, down);
    s = foldCaptureStatus(s.shown, s.unavailableRun, down);
    expect(s.shown).toBe(ok);
    s = foldCaptureStatus(s.shown, s.unavailableRun, down);
    expect(s.shown).toBe(down);
    s = foldCaptureStatus(s.shown, s.unavailableRun, ok);
    s = foldCaptureStatus(s.shown, s.unavailableRun, down);
    expect([s.shown, s.unavailableRun]).toEqual([ok, 1]);
  });

  test("twelve runs give the eight newest by created_at; a run without one counts as oldest", () => {
    const runs = Array.from({ length: 12 }, (_, i) => ({ id: i, created_at: i === 11 ? undefined : `2026-12-${String(i + 1).padStart(2, "0")}T10:00:00Z` }));
    expect(recentRuns(runs).map((r) => r.id)).toEqual([10, 9, 8, 7, 6, 5, 4, 3]);
  });
});

describe("profile defaults", () => {
  const configured = { configured: true, values: { cm_per_360: 34.6, fov: 103 } };
  const unset = { configured: false, values: { cm_per_360: null, fov: null } };
  test.each([
    [configured, "34.6", "103", { kind: "delete", enabled: true }],
    [configured, "35", "103", { kind: "save", enabled: true }],
    [configured, "", "", { kind: "save", enabled: false }],
    [unset, "", "", { kind: "save", enabled: false }],
    [unset, "", "90", { kind: "save", enabled: true }],
    [unset, "-5", "90", { kind: "save", enabled: false }],
    [unset, "30", "500", { kind: "save", enabled: false }],
    [configured, "abc１２漢", "103", { kind: "save", enabled: false }],
  ])("%j with %j / %j", (stored, cm, fov, action) => {
    expect(profileAction(stored, cm, fov)).toEqual(action);
  });

  // Whatever the field accepted and saved, the panel shows again as a number it reads back, and
  // offers Delete (nothing changed) both with the typed text and with the shown one.
  test.each([
    ["99999999999999999999999", "100000000000000000000000"],
    ["123456789012345678901234567890.5", "123456789012345680000000000000"],
    ["1000000000000000000000", "1000000000000000000000"],
    ["34.60", "34.6"],
    ["0.0100", "0.01"],
  ])("cm/360 typed as %j is saved and shown as %j", (typed, shown) => {
    const fields = calibrationFields(typed, "103");
    if (!("value" in fields.cm) || fields.cm.value === null) throw new Error(`${typed} was refused`);
    const saved = { configured: true, values: { cm_per_360: fields.cm.value, fov: 103 } };
    expect(calibrationText(saved.values.cm_per_360)).toBe(shown);
    expect(calibrationFields(shown, "103").cm).toEqual({ value: fields.cm.value });
    expect(profileAction(saved, shown, "103")).toEqual({ kind: "delete", enabled: true });
    expect(profileAction(saved, typed, "103")).toEqual({ kind: "delete", enabled: true });
  });

  test.each([
    [1e-7, "0.0000001"],
    [1.5e-10, "0.00000000015"],
    [2.5e21, "2500000000000000000000"],
    [Infinity, ""],
    [Number.NaN, ""],
    ["34", ""],
  ])("a stored %j shows as %j", (value, text) => {
    expect(calibrationText(value)).toBe(text);
  });

  const cmRange = { error: "settings.profile.cmRange" as const };
  const fovRange = { error: "settings.profile.fovRange" as const };
  const notANumber = { error: "settings.profile.notANumber" as const };
  test.each([
    ["", { value: null }, { value: null }],
    ["  ", { value: null }, { value: null }],
    ["0.009", cmRange, fovRange],
    ["0.01", { value: 0.01 }, { value: 0.01 }],
    ["0.011", { value: 0.011 }, { value: 0.011 }],
    ["179.99", { value: 179.99 }, { value: 179.99 }],
    ["180", { value: 180 }, { value: 180 }],
    ["180.01", { value: 180.01 }, fovRange],
    ["500", { value: 500 }, fovRange],
    ["0", cmRange, fovRange],
    ["-5", notANumber, notANumber],
    [".5", { value: 0.5 }, { value: 0.5 }],
    ["34.", { value: 34 }, { value: 34 }],
    ["３４．５", { value: 34.5 }, { value: 34.5 }],
    ["abc１２漢", notANumber, notANumber],
    ["1e2", notANumber, notANumber],
    ["Infinity", notANumber, notANumber],
    ["1.2.3", notANumber, notANumber],
  ])("%j reads as cm/360 %j and FOV %j", (text, cm, fov) => {
    expect(calibrationFields(text, text)).toEqual({ cm, fov });
    // Each refusal has a message of its own.
    for (const result of [cm, fov]) if ("error" in result) expect(en(result.error)).not.toBe(result.error);
  });
});

describe("KovaaK", () => {
  const long = "a".repeat(64);
  test.each([
    ["76561198000000001", true],
    [" 76561198000000001 ", true],
    ["7656119800000000", false],
    ["765611980000000012", false],
    ["https://steamcommunity.com/profiles/76561198000000001/", true],
    ["https://steamcommunity.com/profiles/76561198000000001", false],
    ["http://steamcommunity.com/profiles/76561198000000001/", false],
    ["https://steamcommunity.com/id/aim_Guy-7", true],
    ["https://steamcommunity.com/id/aim_Guy-7/", true],
    [`https://steamcommunity.com/id/${long}`, true],
    [`https://steamcommunity.com/id/${long}a`, false],
    ["https://steamcommunity.com/id/bad.name", false],
    ["https://evil.example/profiles/76561198000000001/", false],
  ])("%j accepted: %s", (input, ok) => {
    expect(isSteamIdentity(input)).toBe(ok);
  });

  test.each([
    [{ path: "/k/stats", matching_files: "found", matching_file_count: 12 }, "12 files found"],
    [{ path: "/k/stats", matching_files: "found", matching_file_count: null }, "0 files found"],
    [{ path: "/k/stats", matching_files: "no_matching_files" }, "Folder found, no training files yet"],
    [{ path: null, matching_files: "found" }, "Not found"],
  ])("folder %j", (entry, text) => {
    expect(folderStatus(entry, en)).toBe(text);
  });
});

describe("model services", () => {
  test("a rename carries the whole profile but no key member", () => {
    const profile: ProviderProfile = {
      id: 2,
      name: "Local",
      kind: "custom_openai_compatible",
      provider_id: "",
      base_url: "http://h/v1",
      model_id: "m",
      is_default: false,
    };
    const body = profileUpdateBody(profile, { name: "Desk" });
    expect(body).toEqual({
      name: "Desk",
      kind: "custom_openai_compatible",
      provider_id: null,
      base_url: "http://h/v1",
      model_id: "m",
      reasoning_effort: null,
      context_window: null,
      max_tokens: null,
      is_default: false,
    });
    expect("api_key" in body).toBe(false);
  });
});

describe("account usage", () => {
  test.each([
    [1200, 300, 20],
    [0, 0, 0],
    [Number.NaN, 5, 0],
    [undefined, 5, 0],
    [1, 2, 67],
  ])("input %j and cache %j give %i%%", (input, cache, rate) => {
    expect(cacheHitRate(input, cache)).toBe(rate);
  });

  test.each([
    [1234567.89, "1,234,567"],
    [-1500.5, "-1,500"],
    [Number.POSITIVE_INFINITY, "0"],
    [undefined, "0"],
  ])("tokens %j", (value, text) => {
    expect(formatTokens(value)).toBe(text);
  });

  test.each([
    ["2026-12", 12],
    ["2026-03", 3],
    ["2026", 0],
    ["2026-xx", 0],
    [null, 0],
  ])("month of %j", (key, month) => {
    expect(monthOfKey(key)).toBe(month);
  });

  test.each([
    ["en-US", "12 calls this month"],
    ["zh-CN", "12 次调用 · 3月"],
  ] as const)("the usage head in %s", (locale, text) => {
    expect(translate(locale, "member.center.usage.monthCount", { count: 12, month: monthOfKey("2026-03") })).toBe(text);
  });

  test("time labels against the local clock", () => {
    const now = new Date(2027, 0, 2, 9, 30);
    const at = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m, d, h, min).toISOString();
    expect(usageTimeLabel(at(2027, 0, 2, 8, 5), now, "en-US")).toBe("Today 08:05");
    expect(usageTimeLabel(at(2027, 0, 1, 23, 59), now, "zh-CN")).toBe("昨天 23:59");
    expect(usageTimeLabel(at(2026, 11, 31, 7, 0), now, "en-US")).toBe("2026-12-31 07:00");
    const later = new Date(2027, 5, 10, 12, 0);
    expect(usageTimeLabel(at(2027, 5, 8, 12, 1), later, "en-US")).toBe("06-08 12:01");
    expect(usageTimeLabel("not a time", now, "en-US")).toBe("");
  });
});

describe("who a failed save is blamed on", () => {
  // A refusal of what the user gave asks them to check it; the service failing must not.
  test.each([
    [400, true],
    [404, true],
    [409, true],
    [422, true],
    [408, false],
    [429, false],
    [500, false],
    [502, false],
    [503, false],
  ])("an answer %i is the input refused: %s", async (status, refused) => {
    const error = await apiErrorFromResponse(new Response(JSON.stringify({ detail: "x" }), { status }));
    expect(refusedInput(error)).toBe(refused);
  });

  test.each([
    ["no companion", new DesktopRuntimeUnavailableError()],
    ["no answer", new TypeError("Failed to fetch")],
    ["an unreadable answer", new ResponseShapeError("(body): expected object")],
    ["not an error", "ApiError_422"],
  ])("%s is the service failing", (_name, error) => {
    expect(refusedInput(error)).toBe(false);
  });
});
