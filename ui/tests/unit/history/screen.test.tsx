import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

// The screen reads the local runtime only through these; each test sets the lists it answers.
const world = vi.hoisted(() => ({ runs: [] as unknown[], sessions: [] as unknown[] }));
vi.mock("../../../src/services/api", () => ({
  listKovaakRuns: vi.fn(async () => ({ runs: world.runs })),
  getHistorySessions: vi.fn(async () => ({ sessions: world.sessions })),
  getCaptureStatus: vi.fn(async () => ({ telemetry_capture: null })),
  getKovaaKLocalDirectories: vi.fn(async () => ({ watcher_status: null })),
  deleteKovaakRun: vi.fn(async () => ({})),
}));
vi.mock("../../../src/platform/bridge", async (original) => ({
  ...(await original<typeof import("../../../src/platform/bridge")>()),
  isDesktopRuntime: () => true,
}));

import { HistoryClient } from "../../../src/history/HistoryClient";
import { RouterProvider } from "../../../src/services/router";
import { setLocale } from "../../../src/services/i18n";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const AT = "2026-12-14T10:00:00Z";
const run = (n: number, readiness = "analyzed", scenario = `Scenario ${n}`) => ({
  id: n,
  run_ref: `run:${n}`,
  scenario,
  created_at: AT,
  training_at: AT,
  readiness_state: readiness,
  finalization_state: "finalized",
  finalization_error: null,
  limitations: [],
  analysis_count: 0,
  score: null,
  supported_input_modes: ["input_native"],
});
const analysis = (n: number) => ({ id: n, analysis_ref: `analysis:${n}`, scenario: `Scenario ${n}`, status: "done", created_at: AT, finished_at: AT });
const times = <T,>(n: number, make: (i: number) => T) => Array.from({ length: n }, (_, i) => make(i + 1));

let root: Root | null = null;
let page: HTMLDivElement;
beforeEach(() => {
  setLocale("en-US");
  // every section open, as a returning user may have left them
  localStorage.setItem("mirelo-zandit.ui.history-runs-collapsed", "1");
  page = document.createElement("div");
  document.body.append(page);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  page.remove();
  localStorage.clear();
  setLocale("zh-CN");
});

async function open() {
  root = createRoot(page);
  await act(async () => root!.render(<RouterProvider url="/history">{<HistoryClient />}</RouterProvider>));
  await act(async () => {});
}

const section = (id: string) => page.querySelector(`[data-section="${id}"]`)!;
const shown = (id: string) => section(id).querySelectorAll(".mz-history__row").length;
const toggle = (id: string) => section(id).querySelector<HTMLButtonElement>(".mz-history__expand");
const click = (el: Element) => act(async () => (el as HTMLElement).click());

describe("the show-all toggle stands below a section of more than five rows", () => {
  const sections: [string, (n: number) => void][] = [
    ["pending", (n) => (world.runs = times(n, (i) => run(i, "pending_analysis")))],
    ["runs", (n) => (world.runs = times(n, (i) => run(i)))],
    ["analysis", (n) => (world.sessions = times(n, analysis))],
  ];
  const cases: [number, number, string | null][] = [
    [4, 4, null],
    [5, 5, null],
    [6, 5, "Show all 6"],
    [12, 5, "Show all 12"],
  ];
  test.each(sections.flatMap(([id, fill]) => cases.map(([n, rows, text]) => [id, n, rows, text, fill] as const)))(
    "%s with %i rows: %i shown, toggle %j",
    async (id, n, rows, text, fill) => {
      world.runs = [];
      world.sessions = [];
      fill(n);
      await open();
      expect(shown(id)).toBe(rows);
      expect(toggle(id)?.textContent ?? null).toBe(text);
      if (!text) return;
      await click(toggle(id)!);
      expect([shown(id), toggle(id)!.textContent]).toEqual([n, "Collapse"]);
      expect(JSON.parse(localStorage.getItem("mirelo-zandit.ui.history-run-expand")!)).toMatchObject({ [id === "runs" ? "records" : id]: true });
    },
  );

  test.each([
    ["six match", "scenario", 6, "Show all 6"],
    ["five of six match", "keep", 5, null],
  ])("the toggle counts the filtered rows: %s", async (_name, needle, count, text) => {
    world.sessions = [];
    world.runs = [...times(5, (i) => run(i, "analyzed", `Keep scenario ${i}`)), run(6, "analyzed", "Other scenario")];
    await open();
    const filter = page.querySelector<HTMLInputElement>(".mz-history__filter")!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(filter, needle);
      filter.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(section("runs").querySelector(".mz-history__count")!.textContent).toBe(String(count));
    expect(toggle("runs")?.textContent ?? null).toBe(text);
  });
});

describe("at most five records go to the coach", () => {
  test.each([
    [4, "Ask Coach to analyze (5)", null],
    [5, "Ask Coach to analyze (5)", "Select up to 5 runs at a time to hand to Coach."],
  ])("with %i picked, one more click: %s", async (picked, pill, notice) => {
    world.runs = times(3, (i) => run(i));
    world.sessions = times(3, (i) => analysis(10 + i));
    localStorage.setItem("mirelo-zandit.ui.history-run-expand", JSON.stringify({ records: true, analysis: true }));
    await open();
    const rows = Array.from(page.querySelectorAll(".mz-history__row"));
    for (const row of rows.slice(0, picked)) await click(row);
    await click(rows[picked]);
    expect(page.querySelector(".mz-history__coach-pill")!.textContent).toBe(pill);
    expect(page.querySelector(".mz-history__head-notice")?.textContent ?? null).toBe(notice);
    expect(page.querySelectorAll(".mz-history__row[data-selected]").length).toBe(5);
    // The notice is worded when drawn: it follows a switch of language.
    act(() => setLocale("zh-CN"));
    expect(page.querySelector(".mz-history__head-notice")?.textContent ?? null).toBe(notice && "最多同时选 5 条一起交给 Coach。");
  });
});

test("a filter typed while the first load fails is still shown, and applied, once a retry brings the lists", async () => {
  const api = await import("../../../src/services/api");
  let fail!: () => void;
  const failing = new Promise<never>((_, reject) => (fail = () => reject(new Error("runtime not reachable"))));
  vi.mocked(api.listKovaakRuns).mockImplementationOnce(() => failing);
  vi.mocked(api.getHistorySessions).mockImplementationOnce(() => failing);
  world.runs = [run(1, "analyzed", "Keep scenario"), run(2, "analyzed", "Other scenario")];
  world.sessions = [];
  await open();
  const type = async (text: string) => {
    const field = page.querySelector<HTMLInputElement>(".mz-history__filter")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  await type("keep");
  await act(async () => fail());
  expect(page.querySelector(".mz-history__filter")).toBeNull();
  await click(Array.from(page.querySelectorAll("button")).find((b) => b.textContent === "Retry")!);
  expect(page.querySelector<HTMLInputElement>(".mz-history__filter")!.value).toBe("keep");
  expect(Array.from(section("runs").querySelectorAll(".mz-history__row-title"), (e) => e.textContent)).toEqual(["Keep scenario"]);
});

test("a deleted run leaves at once, and a load begun before the delete was answered does not bring it back", async () => {
  const api = await import("../../../src/services/api");
  const later = () => {
    let answer!: (runs: unknown[]) => void;
    const read = new Promise<{ runs: never[] }>((resolve) => (answer = (runs) => resolve({ runs: runs as never[] })));
    return { read, answer };
  };
  world.runs = [run(1, "analyzed", "Deleted scenario"), run(2, "analyzed", "Kept scenario")];
  world.sessions = [];
  await open();
  const [before, after] = [later(), later()];
  vi.mocked(api.listKovaakRuns)
    .mockImplementationOnce(() => before.read)
    .mockImplementationOnce(() => after.read);
  const titles = () => Array.from(section("runs").querySelectorAll(".mz-history__row-title"), (e) => e.textContent);
  const button = (name: string) => page.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;

  await click(page.querySelector(".mz-history__refresh")!);
  await click(button("Delete Deleted scenario"));
  await click(button("Confirm delete Deleted scenario"));
  expect(vi.mocked(api.deleteKovaakRun)).toHaveBeenCalledWith(1);
  expect(titles()).toEqual(["Kept scenario"]);
  // The refresh asked for before the delete still lists the run; the load after it does not.
  await act(async () => before.answer(world.runs));
  expect(titles()).toEqual(["Kept scenario"]);
  await act(async () => after.answer([run(2, "analyzed", "Kept scenario")]));
  expect(titles()).toEqual(["Kept scenario"]);
  expect(page.querySelector(".mz-history__head-notice")!.textContent).toBe("Training record and its analysis artifacts deleted.");
});
