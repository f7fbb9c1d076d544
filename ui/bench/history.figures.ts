// Figures, not a test: the history screen with a season of records (600 runs and 400 analyses) in
// Chromium, every section open. Each figure is the time from the user's event to the end of the frame
// painted after it (bench/event_to_paint.js), median of the repeats; for a filter keystroke, both the
// frame showing the typed text and the frame showing the lists filtered. The same interactions with the
// first five rows shown stand beside them, and the goals are 300 / 100 / 50 ms.
// Run with: npx vitest run --project figures bench/history.figures.ts
// (MZ_HISTORY_RUNS and MZ_HISTORY_ANALYSES change the sizes; bench/ui/history_webkit.py measures the real window.)
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../tests/support/fixture";

const env = useEnvironment();
const RUNS = Number(process.env.MZ_HISTORY_RUNS ?? 600);
const ANALYSES = Number(process.env.MZ_HISTORY_ANALYSES ?? 400);
const REPEATS = Number(process.env.MZ_HISTORY_REPEATS ?? 5);
const PROBE = readFileSync(join(import.meta.dirname, "event_to_paint.js"), "utf8");
const GOALS = { showAll: 300, rowClick: 100, keystroke: 50, filtered: 50 };
const COUNTS = ".mz-history__count";

type Figures = Record<keyof typeof GOALS, number[]>;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const worst = (xs: number[]) => Math.max(...xs);

async function season() {
  const response = await fetch(`${env.standins.runtimeUrl}/__scene/history/season`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
    body: JSON.stringify({ runs: RUNS, analyses: ANALYSES }),
  });
  expect(response.status).toBe(200);
}

async function openHistory(): Promise<Page> {
  const { page } = await env.open({ locale: "en-US" });
  await page.addInitScript(() => {
    localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
    localStorage.setItem("mirelo-zandit.ui.history-runs-collapsed", "1");
  });
  await page.addInitScript(PROBE);
  await page.goto(`${env.server.origin}/history`);
  await page.locator('[data-section="runs"] .mz-history__row').first().waitFor();
  return page;
}

type Probe = {
  __mzEventToPaint: (t: string) => Promise<number>;
  __mzEventToChange: (t: string, selector: string) => Promise<number>;
  __mzPainted: Promise<number>;
  __mzChanged: Promise<number>;
};

// The probe is armed before the event is sent, and read after.
async function measure(page: Page, type: string, act: () => Promise<void>): Promise<number> {
  await page.evaluate((t) => {
    const w = window as unknown as Probe;
    w.__mzPainted = w.__mzEventToPaint(t);
  }, type);
  await act();
  return page.evaluate(() => (window as unknown as Probe).__mzPainted);
}

// A keystroke: the frame with the typed text, and the frame with the lists' counts changed.
async function keystroke(page: Page, key: string): Promise<[number, number]> {
  await page.evaluate((selector) => {
    const w = window as unknown as Probe;
    w.__mzPainted = w.__mzEventToPaint("keydown");
    w.__mzChanged = w.__mzEventToChange("keydown", selector);
  }, COUNTS);
  await page.keyboard.press(key);
  return page.evaluate(() => Promise.all([(window as unknown as Probe).__mzPainted, (window as unknown as Probe).__mzChanged]));
}

async function figures(showAll: boolean): Promise<Figures> {
  const out: Figures = { showAll: [], rowClick: [], keystroke: [], filtered: [] };
  for (let i = 0; i < REPEATS; i += 1) {
    const page = await openHistory();
    const toggle = (section: string) => page.locator(`[data-section="${section}"] .mz-history__expand`).click();
    if (showAll) {
      // The last toggle brings the screen to every record.
      await toggle("pending");
      await toggle("analysis");
      out.showAll.push(await measure(page, "click", () => toggle("runs")));
      expect(await page.locator('[data-section="runs"] .mz-history__count').textContent()).toBe(String(RUNS - Math.ceil(RUNS / 50)));
    }
    const rows = page.locator('[data-section="runs"] .mz-history__row:not([data-disabled])');
    const middle = rows.nth(Math.floor(((await rows.count()) - 1) / 2)).locator(".mz-history__row-title");
    for (const _ of [0, 1]) out.rowClick.push(await measure(page, "click", () => middle.click()));
    await page.locator(".mz-history__filter").focus();
    for (const key of ["p", "a", "Backspace", "Backspace"]) {
      const [typed, filtered] = await keystroke(page, key);
      out.keystroke.push(typed);
      out.filtered.push(filtered);
    }
    await page.context().close();
  }
  return out;
}

test("history figures", { timeout: 900000 }, async () => {
  await season();
  const few = await figures(false);
  const all = await figures(true);
  const part = (name: keyof typeof GOALS, label: string) => {
    const m = median(all[name]);
    const base = name === "showAll" ? "" : ` (${(m / median(few[name])).toFixed(1)}x five rows' ${median(few[name]).toFixed(0)} ms)`;
    return `${label} ${m.toFixed(0)} ms, worst ${worst(all[name]).toFixed(0)} ms, ${(m / GOALS[name]).toFixed(2)} of goal${base}`;
  };
  console.log(
    `history chromium, ${RUNS + ANALYSES} records shown all: ${part("showAll", "show all")}; ${part("rowClick", "row click")}; ${part("keystroke", "filter keystroke typed")}; ${part("filtered", "filter keystroke listed")}`,
  );
});
