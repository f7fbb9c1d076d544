import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";

const env = useEnvironment();
const probeSource = readFileSync(new URL("../support/focus_ring_probe.js", import.meta.url), "utf8");

interface Seen {
  name: string;
  ratio: number;
}

/** Tabs through the page and measures every focus ring met; stops when focus comes round again. */
async function tabThrough(page: Page, presses: number): Promise<Seen[]> {
  const seen: Seen[] = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    const found = (await page.evaluate(`(() => {${probeSource}\n})()`)) as Seen | null;
    if (!found) continue;
    if (seen.some((s) => s.name === found.name)) continue;
    seen.push({ name: found.name, ratio: found.ratio });
  }
  return seen;
}

async function open(theme: string, path: string) {
  const { page } = await env.open({ locale: "en-US" });
  await page.addInitScript((t) => {
    localStorage.setItem("mirelo-zandit.ui.theme", t);
    localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  }, theme);
  await page.goto(`${env.server.origin}${path}`);
  return page;
}

async function historyScene(name: string) {
  const response = await fetch(`${env.standins.runtimeUrl}/__scene/history/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
    body: "{}",
  });
  expect(response.status).toBe(200);
}

const SCREENS: [string, string, string][] = [
  ["coach", "/", ".task7-session-rail"],
  ["settings, general", "/settings#general", "#profile"],
  ["settings, model services", "/settings#llm-provider", "[data-profile]"],
  ["settings, storage", "/settings#storage", "#storage"],
  ["account", "/account", ".mz-member-center, main"],
];

describe.each(["light", "dark"])("focus rings in the %s theme", (theme) => {
  test.each(SCREENS)("every ring on the %s screen stands out at 3:1 or more", async (_name, path, ready) => {
    const page = await open(theme, path);
    await page.locator(ready).first().waitFor();
    const seen = await tabThrough(page, 30);
    expect(seen.length).toBeGreaterThan(3);
    expect(seen.filter((s) => s.ratio < 3)).toEqual([]);
  });

  test("a selected history row's checkbox keeps a visible ring", async () => {
    await historyScene("every_state");
    const page = await open(theme, "/history");
    const check = page.locator(".mz-history__check:not(:disabled)").first();
    await check.waitFor();
    await check.check();
    await page.locator(".mz-history__row[data-selected]").first().waitFor();
    // Focus back onto the checkbox from the keyboard, so the ring is the keyboard one.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const found = (await page.evaluate(`(() => {${probeSource}\n})()`)) as Seen | null;
    expect(found?.name).toMatch(/^input\.mz-history__check/);
    expect(found!.ratio).toBeGreaterThanOrEqual(3);
  });
});
