import { describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { clickTwiceAt, HELD, ONCE, pressKeys, TWICE, type Stroke } from "../support/gestures";
import { cspViolations } from "../support/browser";
import { shootBothThemes } from "../support/screenshots";

const env = useEnvironment();

type Logged = { requests: { method: string; path: string }[] };

const requests = async (method: string) => ((await env.standins.control("runtime", "requests")) as Logged).requests.filter((r) => r.method === method);

async function scene(name: string, extra: Record<string, unknown> = {}) {
  const response = await fetch(`${env.standins.runtimeUrl}/__scene/history/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
    body: JSON.stringify(extra),
  });
  expect(response.status).toBe(200);
}

/** Records the coach hand-off (session storage write and the address pushed) before the coach consumes it. */
async function watchHandOff(page: Page) {
  await page.addInitScript(() => {
    const w = window as unknown as { __handoff: { storage: [string, string][]; pushed: string[] } };
    w.__handoff = { storage: [], pushed: [] };
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (this === window.sessionStorage) w.__handoff.storage.push([key, value]);
      return setItem.call(this, key, value);
    };
    const push = history.pushState.bind(history);
    history.pushState = (data: unknown, unused: string, url?: string | URL | null) => {
      w.__handoff.pushed.push(String(url));
      return push(data, unused, url);
    };
  });
}

/** A page in the desktop shell whose release notice was already seen. */
async function openPage(locale = "en-US") {
  const probe = await env.open({ locale });
  await probe.page.addInitScript(() => {
    if (localStorage.getItem("releaseNotice.lastSeenVersion") === null) localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  });
  return probe;
}

/**
 * The training records as the user sees them: the titles drawn, those in view, and whether a blank (rows
 * not drawn yet) lies in view or within half a screen of it, where the next turn of the wheel brings it.
 */
function recordsSeen(page: Page) {
  return page.evaluate(() => {
    const section = document.querySelector('[data-section="runs"]')!;
    let scroller = section.parentElement;
    while (scroller && !(/auto|scroll/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight))
      scroller = scroller.parentElement;
    const view = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: innerHeight };
    const within = (el: Element, margin: number) => {
      const box = el.getBoundingClientRect();
      return box.bottom > view.top - margin && box.top < view.bottom + margin;
    };
    const rows = Array.from(section.querySelectorAll(".mz-history__row"));
    const title = (row: Element) => row.querySelector(".mz-history__row-title")!.textContent;
    const blanks = Array.from(section.querySelectorAll(".mz-history__blank"));
    return {
      titles: rows.map(title),
      inView: rows.filter((row) => within(row, 0)).map(title),
      blankNear: blanks.some((blank) => within(blank, (view.bottom - view.top) / 2)),
      atTop: !scroller || scroller.scrollTop === 0,
      atEnd: !scroller || scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1,
    };
  });
}

const handOff = (page: Page) => page.evaluate(() => (window as unknown as { __handoff: { storage: [string, string][]; pushed: string[] } }).__handoff);

describe("history", () => {
  test("twelve pending runs show five, all on request, and the choice survives a reload", async () => {
    await scene("twelve_pending", { run_cuts_in_flight: 2 });
    const probe = await openPage();
    const { page } = probe;
    await page.goto(`${env.server.origin}/history`);
    const pending = page.locator('[data-section="pending"]');
    await pending.getByText("Pending scenario 01").waitFor();
    expect(await pending.locator(".mz-history__row").count()).toBe(5);
    await pending.getByText("Organizing 2 runs").waitFor();
    // The rows past the first ten are drawn a frame later, once the list sees them in reach.
    await pending.getByRole("button", { name: "Show all 12" }).click();
    await expect.poll(() => pending.locator(".mz-history__row").count()).toBe(12);
    expect(await page.evaluate(() => localStorage.getItem("mirelo-zandit.ui.history-run-expand"))).toBe('{"pending":true,"records":false,"analysis":false}');

    await page.reload();
    await pending.getByText("Pending scenario 12").waitFor();
    expect(await pending.locator(".mz-history__row").count()).toBe(12);
    await pending.getByRole("button", { name: "Collapse", exact: true }).click();
    expect(await pending.locator(".mz-history__row").count()).toBe(5);
    expect(await cspViolations(probe)).toEqual([]);
    expect(probe.errors).toEqual([]);
  });

  test("five selections at most; the selection opens the coach with the prepared request", async () => {
    await scene("twelve_pending");
    const { page } = await openPage();
    await watchHandOff(page);
    await page.goto(`${env.server.origin}/history`);
    const pill = page.locator(".mz-history__coach-pill");
    await page.getByText("Pending scenario 01").waitFor();
    expect(await pill.isDisabled()).toBe(true);
    for (let i = 1; i <= 5; i += 1) await page.getByText(`Pending scenario 0${i}`).click();
    await expect.poll(() => pill.textContent()).toBe("Ask Coach to analyze (5)");
    // At 1280 px the head keeps to one row with the wider pill, and the filter shows its whole placeholder.
    const head = await page.locator(".mz-history__head").evaluate((el) => {
      const filter = el.querySelector<HTMLInputElement>(".mz-history__filter")!;
      const pill = el.querySelector(".mz-history__coach-pill")!;
      const style = getComputedStyle(filter);
      const context = document.createElement("canvas").getContext("2d")!;
      context.font = style.font;
      const room = filter.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return {
        oneRow: pill.getBoundingClientRect().top < filter.getBoundingClientRect().bottom,
        placeholderFits: context.measureText(filter.placeholder).width <= room,
      };
    });
    expect(head).toEqual({ oneRow: true, placeholderFits: true });

    await page.getByRole("button", { name: "Show all 12" }).click();
    await page.getByText("Pending scenario 06").click();
    await page.getByText("Select up to 5 runs at a time to hand to Coach.").waitFor();
    expect(await pill.textContent()).toBe("Ask Coach to analyze (5)");
    await page.getByText("Pending scenario 05").click();
    await expect.poll(() => page.getByText("Select up to 5 runs at a time to hand to Coach.").count()).toBe(0);
    await page.getByText("Pending scenario 02").click();
    expect(await pill.textContent()).toBe("Ask Coach to analyze (3)");

    await pill.click();
    await expect.poll(async () => (await handOff(page)).pushed).toEqual(["/?intent=coach-analysis"]);
    const { storage } = await handOff(page);
    expect(storage.map(([key]) => key)).toEqual(["mirelo-zandit.ui.coach-pending-intent"]);
    const draft = JSON.parse(storage[0][1]).draft as string;
    // The list's order, not the order picked.
    expect(draft).toMatch(
      /^Please analyze these training runs: Pending scenario 01, Today \d\d:\d\d \(run:300\); Pending scenario 03, Today \d\d:\d\d \(run:302\); Pending scenario 04, Today \d\d:\d\d \(run:303\), and discuss the main issues and how to improve\.$/,
    );
  });

  test("every run and analysis state: badges, issues, what can be picked, and a two-step delete", async () => {
    await scene("every_state");
    const { page } = await openPage();
    await page.goto(`${env.server.origin}/history`);
    const pending = page.locator('[data-section="pending"]');
    const analyses = page.locator('[data-section="analysis"]');
    await pending.getByText("VT Pasu Intermediate").waitFor();
    await pending.getByText("Waiting for the input data to be organised").waitFor();
    expect(await pending.getByRole("img", { name: "Training issue: Raw Not provided; Stats read failed" }).count()).toBe(1);
    expect(await pending.getByText("1,034.3").count()).toBe(1);

    // Training records start closed; opening stores it.
    const records = page.locator('[data-section="runs"]');
    expect(await records.locator(".mz-history__row").count()).toBe(0);
    await records.getByRole("button", { name: "Expand training records" }).click();
    expect(await page.evaluate(() => localStorage.getItem("mirelo-zandit.ui.history-runs-collapsed"))).toBe("1");
    await records.getByText("Tile Frenzy").waitFor();
    expect(await records.getByText("Analyzed").count()).toBe(1);
    expect(await records.getByRole("img", { name: "Training issue: The training source is no longer available" }).count()).toBe(2);
    expect(await records.getByRole("img", { name: "Training issue: Time window not aligned" }).count()).toBe(1);
    const noEvidence = records.getByRole("checkbox", { name: /Select Close Long Strafes/ });
    expect(await noEvidence.isDisabled()).toBe(true);
    expect(await noEvidence.getAttribute("title")).toBe("Not enough evidence to analyze");
    expect(await records.getByRole("button", { name: "Delete Close Long Strafes" }).count()).toBe(0);

    expect(await analyses.getByText("Analyzing").count()).toBe(1);
    expect(await analyses.getByText("Queued").count()).toBe(1);
    expect(await analyses.locator('.mz-badge[data-tone="error"]').textContent()).toBe("Failed");
    expect(await analyses.getByText("Unavailable").count()).toBe(1);
    expect(await analyses.getByText("Static clicking").count()).toBe(1);
    expect(await analyses.getByRole("checkbox", { name: /Select analysis Pasu Voltaic Easy/ }).isDisabled()).toBe(true);
    expect(await analyses.locator('.mz-history__row:has-text("Tile Frenzy")').getAttribute("title")).toMatch(
      /^Mode Input-native \(preview\) · Trained .+ · Analyzed .+ · Summary: Fast but early$/,
    );

    // A click on the trash arms it without selecting the row; the confirm deletes.
    await pending.getByRole("button", { name: "Delete 1w4ts Reload" }).click();
    expect(await pending.getByRole("checkbox", { name: /Select 1w4ts Reload/ }).isChecked()).toBe(false);
    await pending.getByRole("button", { name: "Confirm delete 1w4ts Reload" }).click();
    await page.getByText("Training record and its analysis artifacts deleted.").waitFor();
    await expect.poll(() => pending.getByText("1w4ts Reload").count()).toBe(0);
    const log = (await env.standins.control("runtime", "requests")) as Logged;
    expect(log.requests.filter((r) => r.method === "DELETE").map((r) => r.path)).toEqual(["/api/kovaak-runs/103"]);

    // The lists follow the field in a transition, a moment after the keystroke.
    await page.getByRole("searchbox", { name: "Filter by scenario name" }).fill("nothing like this");
    await expect.poll(() => page.getByText("No matching records").count()).toBe(3);
  });

  test("a load that reads nothing shows the error screen; a later failure keeps what was read", async () => {
    await scene("every_state");
    // The runtime down for the reads: every reader fails, the coach's too, until it is back up.
    const down = (reads: string[]) => env.standins.control("runtime", "set", { down_reads: reads });
    await down(["/api/kovaak-runs", "/api/sessions"]);
    const { page } = await openPage();
    await page.goto(`${env.server.origin}/history`);
    await page.getByText("History is temporarily unavailable").waitFor();
    expect(await page.getByText("Pending runs").count()).toBe(0);
    await down([]);
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("VT Pasu Intermediate").waitFor();

    await down(["/api/kovaak-runs", "/api/sessions"]);
    await page.locator(".mz-history__refresh").click();
    await page.getByText("Refresh temporarily unavailable").waitFor();
    expect(await page.getByText("VT Pasu Intermediate").count()).toBe(1);

    await down(["/api/kovaak-runs"]);
    await page.locator(".mz-history__refresh").click();
    await page.getByText("Runs temporarily unavailable").waitFor();
    expect(await page.getByText("VT Pasu Intermediate").count()).toBe(1);
  });

  test.each(["en-US", "zh-CN"])("looks right in %s", async (locale) => {
    await scene("every_state", { run_cuts_in_flight: 1 });
    const { page } = await openPage(locale);
    await page.addInitScript(() => localStorage.setItem("mirelo-zandit.ui.history-runs-collapsed", "1"));
    await page.goto(`${env.server.origin}/history`);
    await page.getByText("Close Long Strafes").waitFor();
    await page.locator('[data-section="pending"] .mz-history__row').first().click();
    await shootBothThemes(page, "history", `every-state-${locale}`);
    await scene("fresh");
    await page.reload();
    await page.locator(".mz-history__watcher").waitFor();
    await shootBothThemes(page, "history", `new-user-${locale}`);
  });

  test.each([
    ["fresh", "No KovaaK training data found"],
    ["not_exporting", "KovaaK isn't exporting training data"],
    ["no_kovaak", "KovaaK's not detected"],
  ])("a new user's world (%s) says why nothing is listed", async (name, heading) => {
    await scene(name);
    const { page } = await openPage();
    await page.goto(`${env.server.origin}/history`);
    await page.getByText(heading).waitFor();
    await page.getByText("No runs to confirm").waitFor();
    await page.getByText("No analysis records yet").waitFor();
    if (name === "fresh") {
      await page.getByRole("button", { name: "Go to Settings → KovaaK local directories to set one manually" }).click();
      await page.waitForURL(`${env.server.origin}/settings#kovaak-directories`);
    }
  });

  test("a season of records: the counts are whole and every row is reached by Tab and by scrolling", async () => {
    await scene("season", { runs: 120, analyses: 0 });
    const { page } = await openPage();
    await page.addInitScript(() => localStorage.setItem("mirelo-zandit.ui.history-runs-collapsed", "1"));
    await page.goto(`${env.server.origin}/history`);
    const records = page.locator('[data-section="runs"]');
    await records.getByRole("button", { name: "Show all 117" }).click();
    const days = await records.locator(".mz-history__day-title").allTextContents();
    expect(days.reduce((sum, text) => sum + Number(/· (\d+) entries$/.exec(text)![1]), 0)).toBe(117);

    // Tab from the first row walks on past the rows drawn at first, with no row left out before the focus.
    await records.locator(".mz-history__check").first().focus();
    for (let i = 0; i < 90; i += 1) await page.keyboard.press("Tab");
    const walked = await page.evaluate(() => {
      const row = document.activeElement?.closest('[data-section="runs"] .mz-history__row');
      const rows = Array.from(document.querySelectorAll('[data-section="runs"] .mz-history__row'));
      const blanksBefore = Array.from(document.querySelectorAll('[data-section="runs"] .mz-history__blank')).filter(
        (b) => row && b.compareDocumentPosition(row) & Node.DOCUMENT_POSITION_FOLLOWING,
      );
      return { at: row ? rows.indexOf(row) : -1, blanksBefore: blanksBefore.length };
    });
    expect(walked.at).toBeGreaterThan(30);
    expect(walked.blanksBefore).toBe(0);

    // The last record comes into view at the end of the list.
    await records.locator(".mz-history__expand").scrollIntoViewIfNeeded();
    await records.getByText("Controlsphere rAim 12", { exact: true }).waitFor();
  });

  test("a season scrolled to its end shows its last records, each once, and scrolled back up every record in order", async () => {
    await scene("season", { runs: 120, analyses: 0 });
    const listed = await fetch(`${env.standins.runtimeUrl}/api/kovaak-runs`, { headers: { "X-Mirelo-Zandit-Desktop-Token": env.standins.token } });
    const { runs } = (await listed.json()) as { runs: { scenario: string; readiness_state: string }[] };
    const expected = runs.filter((r) => r.readiness_state !== "pending_analysis").map((r) => r.scenario);
    const { page } = await openPage();
    await page.addInitScript(() => localStorage.setItem("mirelo-zandit.ui.history-runs-collapsed", "1"));
    await page.goto(`${env.server.origin}/history`);
    const records = page.locator('[data-section="runs"]');
    await records.getByRole("button", { name: `Show all ${expected.length}` }).click();
    const list = (await records.boundingBox())!;
    await page.mouse.move(list.x + list.width / 2, 400);

    // A fling of the wheel to the end: the rows in view are drawn and are the list's last ones.
    await expect
      .poll(
        async () => {
          const seen = await recordsSeen(page);
          if (!seen.atEnd) await page.mouse.wheel(0, 100000);
          return !seen.atEnd ? "scrolling" : seen.blankNear ? "rows not drawn near the end" : "drawn";
        },
        { timeout: 20000 },
      )
      .toBe("drawn");
    const end = await recordsSeen(page);
    expect(end.inView.length).toBeGreaterThan(10);
    expect(end.inView).toEqual(expected.slice(-end.inView.length));

    // Back up a few rows at a time: every view is drawn, and at the top every record stands once, in order.
    for (let steps = 0; !(await recordsSeen(page)).atTop; steps += 1) {
      expect(steps).toBeLessThan(60);
      await page.mouse.wheel(0, -300);
      await expect.poll(async () => ((await recordsSeen(page)).blankNear ? "rows not drawn near the view" : "drawn")).toBe("drawn");
    }
    expect((await recordsSeen(page)).titles).toEqual(expected);
  });
});

describe("deleting a training run", () => {
  // Records of a season, all finalized: the screen does not poll, so a run leaves the list only through
  // the screen's own delete. The training records' section is open; the one pending run stands alone.
  const FIRST = { id: 1001, name: "Air Angelic 4 Voltaic 1" };
  const SECOND = "1w4ts Reload 1";
  const FOURTH = "Smoothbot Goated 1";
  const LAST_SHOWN = { id: 1005, name: "Ground Plaza Sparky 1" };
  const PENDING = { id: 1000, name: "VT Pasu Intermediate 1" };
  const DELETED = { "en-US": "Training record and its analysis artifacts deleted.", "zh-CN": "训练记录及其分析文件已删除。" };
  const FAILED = { "en-US": "Delete failed:", "zh-CN": "删除失败：" };
  const LABELS = {
    "en-US": { trash: "Delete ", cancel: "Cancel delete ", confirm: "Confirm delete ", pending: "Pending runs" },
    "zh-CN": { trash: "删除 ", cancel: "取消删除 ", confirm: "确认删除 ", pending: "待分析" },
  };
  type Locale = keyof typeof LABELS;

  async function openRecords(locale: Locale = "en-US") {
    await scene("season", { runs: 8, analyses: 0 });
    const { page } = await openPage(locale);
    await page.addInitScript(() => localStorage.setItem("mirelo-zandit.ui.history-runs-collapsed", "1"));
    await page.goto(`${env.server.origin}/history`);
    await page.getByText(LAST_SHOWN.name, { exact: true }).waitFor();
    const row = (name: string) => page.locator(".mz-history__row", { has: page.getByText(name, { exact: true }) });
    const button = (kind: "trash" | "cancel" | "confirm", name: string) => row(name).getByRole("button", { name: LABELS[locale][kind] + name, exact: true });
    return { page, row, button };
  }

  /** The focused element's name: a button's label, or a heading's text. */
  const focused = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "(the page)";
      return el.getAttribute("aria-label") ?? el.textContent?.trim() ?? null;
    });

  /** The deletes that reached the runtime, once a refresh asked for after them has reached it too. */
  async function deletesSent(page: Page) {
    const reads = async () => (await requests("GET")).filter((r) => r.path === "/api/kovaak-runs").length;
    const before = await reads();
    await page.locator(".mz-history__refresh").click();
    await expect.poll(reads, { timeout: 15_000 }).toBeGreaterThan(before);
    return (await requests("DELETE")).map((r) => r.path);
  }

  async function tabToTrash(page: Page, row: Locator) {
    await row.getByRole("checkbox").focus();
    await page.keyboard.press("Tab");
  }

  type Opened = Awaited<ReturnType<typeof openRecords>>;

  /** The first record's delete control as seen at once: its buttons' names and which one has the focus. */
  const controlSeen = (page: Page) =>
    page.evaluate((name) => {
      const row = Array.from(document.querySelectorAll(".mz-history__row")).find((r) => r.querySelector(".mz-history__row-title")?.textContent === name);
      const buttons = Array.from(row?.querySelectorAll(".mz-history__delete button") ?? [], (b) => b.getAttribute("aria-label"));
      return { buttons, focused: document.activeElement?.getAttribute("aria-label") ?? null };
    }, FIRST.name);

  // From the trash to the confirm: Enter brings it up beside the trash, Shift+Tab goes to it.
  const TO_CONFIRM = ["Enter", "Shift+Tab"];

  /** Keys on a run's trash reached by Tab: the `first` presses, then the key's strokes. */
  const keys =
    (name: string, first: string[], strokes: Stroke[], key: string) =>
    async ({ page, row }: Opened) => {
      await tabToTrash(page, row(name));
      await pressKeys(page, first, strokes, key);
    };

  // Each gesture on the first record's trash, and whether it leaves the run armed: the confirm shown
  // beside the trash turned cancel.
  test.each<[string, Locale, (o: Opened) => Promise<void>, boolean]>([
    ["Enter twice", "en-US", keys(FIRST.name, [], TWICE, "Enter"), false],
    ["Enter twice", "zh-CN", keys(FIRST.name, [], TWICE, "Enter"), false],
    ["Space twice", "en-US", keys(FIRST.name, [], TWICE, " "), false],
    ["Enter held", "en-US", keys(FIRST.name, [], HELD, "Enter"), true],
    ["Space held", "zh-CN", keys(FIRST.name, [], HELD, " "), true],
    ["clicks 0.4 s apart at the same place", "en-US", ({ page, button }) => clickTwiceAt(page, button("trash", FIRST.name), 400), false],
    ["clicks 1 s apart at the same place", "en-US", ({ page, button }) => clickTwiceAt(page, button("trash", FIRST.name), 1000), false],
    ["the browser's double click", "en-US", ({ button }) => button("trash", FIRST.name).dblclick(), false],
  ])("%s on the trash (%s) deletes nothing", async (_name, locale, gesture, armed) => {
    const opened = await openRecords(locale);
    const { page } = opened;
    await gesture(opened);
    const seen = await controlSeen(page);
    expect(await deletesSent(page)).toEqual([]);
    expect(await page.getByText(FIRST.name, { exact: true }).count()).toBe(1);
    // The trash keeps its place and the focus.
    const l = LABELS[locale];
    const trash = (armed ? l.cancel : l.trash) + FIRST.name;
    expect(seen).toEqual({ buttons: armed ? [l.confirm + FIRST.name, trash] : [trash], focused: trash });
  });

  // A press aimed at the confirm deletes the run, once; the focus goes to the next run, else the
  // previous one, else the list's heading.
  test.each<[string, Locale, { id: number; name: string }, (o: Opened) => Promise<void>, (l: (typeof LABELS)[Locale]) => string]>([
    [
      "a click on the confirm",
      "en-US",
      FIRST,
      async ({ button }) => {
        await button("trash", FIRST.name).click();
        await button("confirm", FIRST.name).click();
      },
      (l) => l.trash + SECOND,
    ],
    ["Enter on the confirm, reached by Shift+Tab from the cancel", "en-US", LAST_SHOWN, keys(LAST_SHOWN.name, TO_CONFIRM, ONCE, "Enter"), (l) => l.trash + FOURTH],
    ["Enter held on the confirm", "zh-CN", PENDING, keys(PENDING.name, TO_CONFIRM, HELD, "Enter"), (l) => `${l.pending} 0`],
  ])("%s (%s) deletes the run once", async (_name, locale, run, gesture, focusAfter) => {
    const opened = await openRecords(locale);
    const { page } = opened;
    await gesture(opened);
    await page.getByText(DELETED[locale]).waitFor();
    await expect.poll(() => page.getByText(run.name, { exact: true }).count()).toBe(0);
    expect(await focused(page)).toBe(focusAfter(LABELS[locale]));
    expect(await deletesSent(page)).toEqual([`/api/kovaak-runs/${run.id}`]);
    expect(await page.getByText(FAILED[locale]).count()).toBe(0);
  });

  async function runsListed() {
    const answer = await fetch(`${env.standins.runtimeUrl}/api/kovaak-runs`, { headers: { "X-Mirelo-Zandit-Desktop-Token": env.standins.token } });
    return ((await answer.json()) as { runs: { id: number }[] }).runs;
  }

  test("a double click on the confirm while the delete is answered slowly sends one delete", async () => {
    const { page, button } = await openRecords();
    await env.standins.control("runtime", "set", { kovaak_runs: (await runsListed()).filter((r) => r.id !== FIRST.id) });
    await env.standins.control("runtime", "script", { method: "DELETE", path: `/api/kovaak-runs/${FIRST.id}`, status: 204, delay_ms: 1500 });
    await button("trash", FIRST.name).click();
    await button("confirm", FIRST.name).dblclick();
    await page.getByText(DELETED["en-US"]).waitFor();
    expect(await deletesSent(page)).toEqual([`/api/kovaak-runs/${FIRST.id}`]);
    expect(await page.getByText(FIRST.name, { exact: true }).count()).toBe(0);
    expect(await page.getByText(FAILED["en-US"]).count()).toBe(0);
  });

  // The answer says the delete failed: the run still listed says it did; a run no longer there says it
  // was deleted after all (an earlier request's delete, or an answer that lost its way).
  test.each([
    ["still listed", true, "Delete failed: the record may have an analysis in progress or files may be in use. Try again later.", 1],
    ["gone", false, DELETED["en-US"], 0],
  ])("a delete answered 409 with the run %s", async (_name, kept, notice, rows) => {
    const { page, button } = await openRecords();
    if (!kept) await env.standins.control("runtime", "set", { kovaak_runs: (await runsListed()).filter((r) => r.id !== FIRST.id) });
    await env.standins.control("runtime", "script", { method: "DELETE", path: `/api/kovaak-runs/${FIRST.id}`, status: 409, body: { detail: "busy" } });
    await button("trash", FIRST.name).click();
    await button("confirm", FIRST.name).click();
    await page.getByText(notice).waitFor();
    expect(await page.getByText(kept ? DELETED["en-US"] : FAILED["en-US"]).count()).toBe(0);
    await expect.poll(() => page.getByText(FIRST.name, { exact: true }).count()).toBe(rows);
  });
});
