// Every settings section and the account page in both themes and both languages, drawn without a
// page error or a policy violation; the pictures go to build/ui-screenshots/settings/ for review.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { cspViolations } from "../support/browser";
import { useEnvironment } from "../support/fixture";
import { addSettingsShell } from "../support/settingsBridge";

const env = useEnvironment();
const OUT = join(import.meta.dirname, "..", "..", "..", "build", "ui-screenshots", "settings");
const SECTIONS = ["general", "llm-provider", "knowledge", "capture", "performance", "kovaak", "storage"];
const VIEWS = [
  { theme: "light", locale: "en-US" },
  { theme: "dark", locale: "zh-CN" },
  { theme: "dark", locale: "en-US" },
  { theme: "light", locale: "zh-CN" },
];

describe("settings screenshots", () => {
  test.each(VIEWS)("every section in $theme theme, $locale", async ({ theme, locale }) => {
    mkdirSync(OUT, { recursive: true });
    await env.standins.control("sidecar", "set", { member: { ok: true, logged_in: true, me: { member: true, user: { email: "player@example.com" }, pools: {} } } });
    const probe = await env.open({ locale });
    const { page } = probe;
    await addSettingsShell(page, {
      windowCapture: { encoderPath: "mediaFoundationSoftwareH264" },
      location: {
        effectiveRoot: "/home/player/.local/share/com.mirelozandit.desktop",
        defaultRoot: "/home/player/.local/share/com.mirelozandit.desktop",
        customRoot: "/mnt/games/MZ",
        restartRequired: true,
        migration: { phase: "planned", movedEntries: [], pendingEntries: [], totalBytes: 0, copiedBytes: 0, error: null },
      },
    });
    await page.addInitScript(
      ({ theme, locale }) => {
        localStorage.setItem("mirelo-zandit.ui.theme", theme);
        localStorage.setItem("mirelo-zandit.ui.locale", locale);
        localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
      },
      { theme, locale },
    );
    await page.goto(`${env.server.origin}/settings`);
    await page.locator(".settings-nav").waitFor();
    await page.locator('[data-role="usage-total"]').waitFor({ state: "attached" });
    for (const [i, id] of SECTIONS.entries()) {
      await page.locator(".settings-nav__item").nth(i).click();
      await page.locator(`section#${id}:not([hidden])`).waitFor();
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(OUT, `${id}-${theme}-${locale}.png`) });
    }
    await page.goto(`${env.server.origin}/account`);
    await page.locator('[data-role="usage-card"]').waitFor();
    await page.screenshot({ path: join(OUT, `account-${theme}-${locale}.png`) });
    expect(probe.errors).toEqual([]);
    expect(await cspViolations(probe)).toEqual([]);
  });
});
