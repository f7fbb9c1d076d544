// Deleting a conversation from the session rail: only a press aimed at the confirm deletes.
import { describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { clickTwiceAt, HELD, ONCE, pressKeys, TWICE, type Stroke } from "../support/gestures";

const env = useEnvironment();

type Logged = { requests: { method: string; path: string }[] };

function session(id: number, title: string, at: Date, kind = "conversation") {
  const iso = at.toISOString().replace(/\.\d{3}Z$/, "Z");
  return {
    id,
    kind,
    title,
    summary: null,
    last_message_preview: null,
    created_at: iso,
    updated_at: iso,
    status: "active",
    archived: false,
    deleted_at: null,
    title_pending: false,
  };
}

// One conversation in each day group after the primary one, in the rail's order.
const PRIMARY = { id: 1, title: "Coach" };
const TARGET = { id: 2, title: "Voltaic tracking review" };
const NEXT = { id: 3, title: "Reload clicking plan" };
const FOURTH = { id: 4, title: "Sensitivity questions" };
const LAST = { id: 5, title: "Warm-up routine" };

function sessions() {
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const before = (h: number) => new Date(midnight.getTime() - h * 3600_000);
  const today = new Date(Math.max(midnight.getTime() + 60_000, now.getTime() - 60_000));
  return [
    session(PRIMARY.id, PRIMARY.title, today, "primary"),
    session(TARGET.id, TARGET.title, today),
    session(NEXT.id, NEXT.title, before(2)),
    session(FOURTH.id, FOURTH.title, before(72)),
    session(LAST.id, LAST.title, before(30 * 24)),
  ];
}

const LABELS = {
  "en-US": { archive: "Archive ", trash: "Delete ", cancel: "Cancel deleting ", confirm: "Confirm deleting ", deleted: "Session deleted.", list: "Session list" },
  "zh-CN": { archive: "归档 ", trash: "删除 ", cancel: "取消删除 ", confirm: "确认删除 ", deleted: "会话已删除。", list: "会话" },
};
type Locale = keyof typeof LABELS;
const FAILED = "Couldn't delete the session. Please try again.";

async function openRail(locale: Locale, list = sessions()) {
  await env.standins.control("sidecar", "set", { coach_sessions: list });
  const { page } = await env.open({ locale });
  await watchSessionRequests(page);
  await page.addInitScript(() => localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21"));
  await page.goto(`${env.server.origin}/`);
  const rail = page.locator(".task7-session-rail");
  await rail.getByText(list[list.length - 1].title, { exact: true }).waitFor();
  const item = (title: string) => rail.locator(".task7-session-rail__item", { has: page.getByText(title, { exact: true }) });
  const button = (kind: "archive" | "trash" | "cancel" | "confirm", title: string) =>
    item(title).getByRole("button", { name: LABELS[locale][kind] + title, exact: true });
  return { page, rail, item, button, labels: LABELS[locale] };
}
type Opened = Awaited<ReturnType<typeof openRail>>;

const sidecarLog = async () => ((await env.standins.control("sidecar", "requests")) as Logged).requests;

/** Counts the page's requests for conversations (reads, deletes, archives): begun, and not yet answered. */
function watchSessionRequests(page: Page) {
  return page.addInitScript(() => {
    const calls = { begun: 0, open: 0 };
    (window as unknown as { __sessionCalls: typeof calls }).__sessionCalls = calls;
    const fetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = input instanceof Request ? input.url : String(input);
      const answer = fetch(input, init);
      if (!/\/v1\/sessions(\/|$)/.test(new URL(url, location.href).pathname)) return answer;
      calls.begun += 1;
      calls.open += 1;
      const done = () => {
        calls.open -= 1;
      };
      answer.then(done, done);
      return answer;
    };
  });
}

const sessionCalls = (page: Page) => page.evaluate(() => (window as unknown as { __sessionCalls: { begun: number; open: number } }).__sessionCalls);

/** A list read asked for now, answered and drawn: every request the page began before it has been answered too. */
async function listReadAgain(page: Page) {
  const { begun } = await sessionCalls(page);
  await page.evaluate(() => window.dispatchEvent(new Event("mirelo-zandit:coach-session-updated")));
  await expect
    .poll(
      async () => {
        const now = await sessionCalls(page);
        return now.begun > begun && now.open === 0;
      },
      { timeout: 20_000 },
    )
    .toBe(true);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(null))));
}

/** What reached the sidecar besides list reads, once every request the page began has been answered. */
async function changesSent(page: Page) {
  await listReadAgain(page);
  return (await sidecarLog()).filter((r) => r.method === "DELETE" || r.method === "PATCH").map((r) => `${r.method} ${r.path}`);
}

/** The titles the sidecar itself still lists. */
async function sidecarTitles() {
  const answer = await fetch(`${env.standins.sidecarUrl}/v1/sessions`, { headers: { "X-Mirelo-Zandit-Desktop-Token": env.standins.token } });
  return ((await answer.json()) as { sessions: { title: string }[] }).sessions.map((s) => s.title);
}

/** A conversation's actions as seen at once: their names, and the focused control's name. */
const actionsSeen = (page: Page, title: string) =>
  page.evaluate((title) => {
    const item = Array.from(document.querySelectorAll(".task7-session-rail__item")).find(
      (i) => i.querySelector(".task7-session-rail__title")?.textContent === title,
    );
    const buttons = Array.from(item?.querySelectorAll(".task7-session-rail__actions button") ?? [], (b) => b.getAttribute("aria-label"));
    return { buttons, focused: document.activeElement?.getAttribute("aria-label") ?? null };
  }, title);

const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "(the page)";
    return el.getAttribute("aria-label") ?? el.textContent?.trim() ?? null;
  });

/** Keys on a conversation's trash reached by Tab from its archive: the `first` presses, then the key's strokes. */
const keys =
  (title: string, first: string[], strokes: Stroke[], key: string) =>
  async ({ page, button }: Opened) => {
    await button("archive", title).focus();
    await page.keyboard.press("Tab");
    await pressKeys(page, first, strokes, key);
  };

describe("deleting a conversation from the rail", () => {
  // Each gesture on a conversation's trash, and whether it leaves it armed: the confirm shown beside the
  // trash turned cancel.
  test.each<[string, Locale, (o: Opened) => Promise<void>, boolean]>([
    ["Enter twice", "en-US", keys(TARGET.title, [], TWICE, "Enter"), false],
    ["Enter twice", "zh-CN", keys(TARGET.title, [], TWICE, "Enter"), false],
    ["Space twice", "en-US", keys(TARGET.title, [], TWICE, " "), false],
    ["Enter held", "en-US", keys(TARGET.title, [], HELD, "Enter"), true],
    ["Space held", "zh-CN", keys(TARGET.title, [], HELD, " "), true],
    ["clicks 0.4 s apart at the same place", "en-US", ({ page, button }) => clickTwiceAt(page, button("trash", TARGET.title), 400), false],
    ["clicks 1 s apart at the same place", "zh-CN", ({ page, button }) => clickTwiceAt(page, button("trash", TARGET.title), 1000), false],
    ["the browser's double click", "en-US", ({ button }) => button("trash", TARGET.title).dblclick(), false],
  ])("%s on the trash (%s) deletes nothing", async (_name, locale, gesture, armed) => {
    const opened = await openRail(locale);
    const { page, rail, labels } = opened;
    await gesture(opened);
    const seen = await actionsSeen(page, TARGET.title);
    expect(await changesSent(page)).toEqual([]);
    expect(await sidecarTitles()).toContain(TARGET.title);
    expect(await rail.getByText(TARGET.title, { exact: true }).count()).toBe(1);
    // The trash keeps its place and the focus.
    const trash = (armed ? labels.cancel : labels.trash) + TARGET.title;
    const archive = labels.archive + TARGET.title;
    expect(seen).toEqual({ buttons: armed ? [archive, labels.confirm + TARGET.title, trash] : [archive, trash], focused: trash });
  });

  // A press aimed at the confirm deletes the conversation, once; the focus goes to the next
  // conversation's trash, else the previous one's, else the list.
  test.each<[string, Locale, { id: number; title: string }[], { id: number; title: string }, (o: Opened) => Promise<void>, (l: (typeof LABELS)[Locale]) => string]>([
    [
      "a click on the confirm",
      "en-US",
      [],
      TARGET,
      async ({ button }) => {
        await button("trash", TARGET.title).click();
        await button("confirm", TARGET.title).click();
      },
      (l) => l.trash + NEXT.title,
    ],
    [
      "Enter on the confirm, reached by Shift+Tab from the cancel",
      "zh-CN",
      [],
      LAST,
      keys(LAST.title, ["Enter", "Shift+Tab"], ONCE, "Enter"),
      (l) => l.trash + FOURTH.title,
    ],
    [
      "Space on the confirm, reached by Tab from the archive",
      "en-US",
      [],
      NEXT,
      keys(NEXT.title, ["Enter", "Shift+Tab", "Shift+Tab", "Tab"], ONCE, " "),
      (l) => l.trash + FOURTH.title,
    ],
    ["Enter held on the confirm of the only conversation", "zh-CN", [TARGET], TARGET, keys(TARGET.title, ["Enter", "Shift+Tab"], HELD, "Enter"), (l) => l.list],
  ])("%s (%s) deletes it once", async (_name, locale, only, gone, gesture, focusAfter) => {
    const opened = await openRail(locale, only.length ? sessions().filter((s) => only.some((o) => o.id === s.id)) : sessions());
    const { page, rail, labels } = opened;
    await gesture(opened);
    await page.getByText(labels.deleted).waitFor();
    await expect.poll(() => rail.getByText(gone.title, { exact: true }).count()).toBe(0);
    expect(await focusedName(page)).toBe(focusAfter(labels));
    expect(await changesSent(page)).toEqual([`DELETE /v1/sessions/${gone.id}`]);
    expect(await sidecarTitles()).not.toContain(gone.title);
  });

  // The conversation below, in the same day group, moves up under the pointer at once.
  test("a double click on the confirm deletes once, and the conversation that moves up under the pointer is left alone", async () => {
    const { page, rail, button, labels } = await openRail("en-US");
    await button("trash", PRIMARY.title).click();
    await button("confirm", PRIMARY.title).dblclick();
    await page.getByText(labels.deleted).waitFor();
    expect(await changesSent(page)).toEqual([`DELETE /v1/sessions/${PRIMARY.id}`]);
    expect((await actionsSeen(page, TARGET.title)).buttons).toEqual([labels.archive + TARGET.title, labels.trash + TARGET.title]);
    expect(await rail.locator(".task7-session-rail__title").allTextContents()).toEqual([TARGET.title, NEXT.title, FOURTH.title, LAST.title]);
  });

  test("while the sidecar is slow to answer the delete, a list read meanwhile does not bring the conversation back", async () => {
    const { page, rail, button, labels } = await openRail("en-US");
    await env.standins.control("sidecar", "script", { method: "DELETE", path: `/v1/sessions/${TARGET.id}`, status: 204, delay_ms: 3000 });
    await button("trash", TARGET.title).click();
    await button("confirm", TARGET.title).click();
    // A read asked for once the delete has reached the sidecar is answered before it, still listing the conversation.
    await expect.poll(async () => (await sidecarLog()).filter((r) => r.method === "DELETE").length).toBe(1);
    const listed = page.waitForResponse((r) => r.request().method() === "GET" && new URL(r.url()).pathname === "/v1/sessions");
    await page.evaluate(() => window.dispatchEvent(new Event("mirelo-zandit:coach-session-updated")));
    expect(await (await listed).text()).toContain(TARGET.title);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(null))));
    expect(await rail.getByText(TARGET.title, { exact: true }).count()).toBe(0);
    await env.standins.control("sidecar", "set", { coach_sessions: sessions().filter((s) => s.id !== TARGET.id) });
    await page.getByText(labels.deleted).waitFor();
    expect(await changesSent(page)).toEqual([`DELETE /v1/sessions/${TARGET.id}`]);
    expect(await rail.getByText(TARGET.title, { exact: true }).count()).toBe(0);
  });

  // The answer says the delete failed: a conversation still listed says it did; one no longer listed says
  // it was deleted after all (an answer that lost its way).
  test.each([
    ["still listed", true, FAILED, 1],
    ["gone", false, LABELS["en-US"].deleted, 0],
  ])("a delete answered 500 with the conversation %s", async (_name, kept, notice, shown) => {
    const { page, rail, button, labels } = await openRail("en-US");
    if (!kept) await env.standins.control("sidecar", "set", { coach_sessions: sessions().filter((s) => s.id !== TARGET.id) });
    await env.standins.control("sidecar", "script", { method: "DELETE", path: `/v1/sessions/${TARGET.id}`, status: 500, body: { detail: "lost" } });
    await button("trash", TARGET.title).click();
    await button("confirm", TARGET.title).click();
    await page.getByText(notice).waitFor();
    expect(await page.getByText(kept ? labels.deleted : FAILED).count()).toBe(0);
    await expect.poll(() => rail.getByText(TARGET.title, { exact: true }).count()).toBe(shown);
  });
});
