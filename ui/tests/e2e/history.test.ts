import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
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

    await env.standins.control("runtime", "script", { method: "DELETE", path: "/api/kovaak-runs/101", status: 409, body: { detail: "busy" } });
    await pending.getByRole("button", { name: "Delete VT Pasu Intermediate" }).click();
    await pending.getByRole("button", { name: "Confirm delete VT Pasu Intermediate" }).click();
    await page.getByText("Delete failed: the record may have an analysis in progress or files may be in use. Try again later.").waitFor();
    expect(await pending.getByText("VT Pasu Intermediate").count()).toBe(1);

    // The lists follow the field in a transition, a moment after the keystroke.
    await page.getByRole("searchbox", { name: "Filter by scenario name" }).fill("nothing like this");
    await expect.poll(() => page.getByText("No matching records").count()).toBe(3);
  });

  test("a double click on the trash arms the confirm and deletes nothing; a press of its own deletes", async () => {
    await scene("every_state");
    const { page } = await openPage();
    await page.goto(`${env.server.origin}/history`);
    const pending = page.locator('[data-section="pending"]');
    await pending.getByText("VT Pasu Intermediate").waitFor();
    // Every click on a row's delete control: the button's name when clicked, and which click of the gesture it was.
    await pending.locator(".mz-history__delete").evaluateAll((spans) => {
      const w = window as unknown as { __clicks: { name: string; detail: number }[] };
      w.__clicks = [];
      for (const span of spans)
        span.addEventListener(
          "click",
          (e) => w.__clicks.push({ name: (e.target as Element).closest("button")?.getAttribute("aria-label") ?? "", detail: (e as MouseEvent).detail }),
          true,
        );
    });
    const clicks = () => page.evaluate(() => (window as unknown as { __clicks: { name: string; detail: number }[] }).__clicks.splice(0));
    const gestures: [string, (scenario: string) => Promise<void>][] = [
      // The browser's own double click.
      ["1w4ts Reload", (scenario) => pending.getByRole("button", { name: `Delete ${scenario}` }).dblclick()],
      // The second press of the double click comes once the confirm has taken the trash's place.
      [
        "VT Pasu Intermediate",
        async (scenario) => {
          const box = (await pending.getByRole("button", { name: `Delete ${scenario}` }).boundingBox())!;
          await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
          await page.mouse.down();
          await page.mouse.up();
          await pending.getByRole("button", { name: `Confirm delete ${scenario}` }).waitFor();
          await page.mouse.down({ clickCount: 2 });
          await page.mouse.up({ clickCount: 2 });
        },
      ],
    ];
    for (const [scenario, gesture] of gestures) {
      await gesture(scenario);
      expect(await clicks()).toEqual([
        { name: `Delete ${scenario}`, detail: 1 },
        { name: `Confirm delete ${scenario}`, detail: 2 },
      ]);
    }
    // A refresh asked for after the gestures has reached the runtime: a delete they sent would be there too.
    const reads = async () => (await requests("GET")).filter((r) => r.path === "/api/kovaak-runs").length;
    const before = await reads();
    await page.locator(".mz-history__refresh").click();
    await expect.poll(reads, { timeout: 15_000 }).toBeGreaterThan(before);
    expect(await requests("DELETE")).toEqual([]);
    for (const [scenario] of gestures) expect(await pending.getByRole("button", { name: `Confirm delete ${scenario}` }).count()).toBe(1);

    // A click of its own on the confirm deletes.
    await pending.getByRole("button", { name: "Confirm delete 1w4ts Reload" }).click();
    await page.getByText("Training record and its analysis artifacts deleted.").waitFor();
    await expect.poll(() => pending.getByText("1w4ts Reload").count(), { timeout: 15_000 }).toBe(0);
    expect((await requests("DELETE")).map((r) => r.path)).toEqual(["/api/kovaak-runs/103"]);
    expect(await pending.getByText("VT Pasu Intermediate").count()).toBe(1);
  });

  test("a load that reads nothing shows the error screen; a later failure keeps what was read", async () => {
    await scene("every_state");
    // The coach reads these too, so the failure lasts until the page shows it.
    for (const path of ["/api/kovaak-runs", "/api/sessions"]) {
      await env.standins.control("runtime", "script", { method: "GET", path, status: 503, body: { detail: "down" }, times: -1 });
    }
    const { page } = await openPage();
    await page.goto(`${env.server.origin}/history`);
    await page.getByText("History is temporarily unavailable").waitFor();
    expect(await page.getByText("Pending runs").count()).toBe(0);
    await env.standins.control("runtime", "reset");
    await scene("every_state");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("VT Pasu Intermediate").waitFor();

    // Failing once would not do: the screen's own poll and the coach may take the failure before the click.
    for (const path of ["/api/kovaak-runs", "/api/sessions"]) {
      await env.standins.control("runtime", "script", { method: "GET", path, status: 503, body: { detail: "down" }, times: -1 });
    }
    await page.locator(".mz-history__refresh").click();
    await page.getByText("Refresh temporarily unavailable").waitFor();
    expect(await page.getByText("VT Pasu Intermediate").count()).toBe(1);

    await env.standins.control("runtime", "reset");
    await scene("every_state");
    await env.standins.control("runtime", "script", { method: "GET", path: "/api/kovaak-runs", status: 503, body: { detail: "down" }, times: -1 });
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
