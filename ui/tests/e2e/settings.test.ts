import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { addSettingsShell, shellCalls, type SettingsShellConfig } from "../support/settingsBridge";

const env = useEnvironment();

interface Logged {
  method: string;
  path: string;
  body: Record<string, unknown>;
}

async function requests(role: "runtime" | "sidecar", method: string, path: string | RegExp): Promise<Logged[]> {
  const log = (await env.standins.control(role, "requests")) as { requests: Logged[] };
  return log.requests.filter((r) => r.method === method && (typeof path === "string" ? r.path === path : path.test(r.path)));
}

async function openSettings(hash: string, options: { shell?: SettingsShellConfig; locale?: string } = {}): Promise<Page> {
  const { page } = await env.open({ locale: options.locale ?? "en-US" });
  await addSettingsShell(page, options.shell);
  await page.addInitScript((locale) => {
    localStorage.setItem("mirelo-zandit.ui.locale", locale);
    // The release notice of this version has been seen: it would cover the page's buttons.
    localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  }, options.locale ?? "en-US");
  await page.goto(`${env.server.origin}/settings${hash}`);
  await page.locator(".settings-page").waitFor();
  return page;
}

const visibleSection = (page: Page) => page.locator(".settings-section:not([hidden])").getAttribute("id");

describe("settings frame", () => {
  test("the URL fragment picks the section; a click switches without touching the fragment", async () => {
    const page = await openSettings("#external-telemetry");
    expect(await visibleSection(page)).toBe("capture");
    await page.evaluate(() => (location.hash = "#app-update"));
    await expect.poll(() => visibleSection(page)).toBe("general");
    await page.evaluate(() => (location.hash = "#kovaak-directories"));
    await expect.poll(() => visibleSection(page)).toBe("kovaak");
    await page.evaluate(() => (location.hash = "#no-such-section"));
    await expect.poll(() => visibleSection(page)).toBe("general");

    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Data & storage" }).click();
    expect(await visibleSection(page)).toBe("storage");
    expect(await page.evaluate(() => location.hash)).toBe("#no-such-section");
  });

  test("the back control leaves settings for the coach", async () => {
    const page = await openSettings("#general");
    await page.getByRole("button", { name: "Exit settings" }).first().click();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/");
  });

  test("without a catalog and without profiles the page is the error page; retry brings it back", async () => {
    await env.standins.control("sidecar", "set", { profiles: [] });
    await env.standins.control("sidecar", "script", { method: "GET", path: "/v1/providers/catalog", status: 503, body: { detail: "down" }, times: 1 });
    const page = await openSettings("");
    await page.getByText("Settings temporarily unavailable").waitFor();
    await page.getByRole("button", { name: "Retry" }).click();
    await page.locator(".settings-nav").waitFor();
    expect(await page.getByText("Some settings couldn't refresh").count()).toBe(0);
  });

  test("a failing catalog with profiles keeps the page under the partial-refresh notice", async () => {
    await env.standins.control("sidecar", "script", { method: "GET", path: "/v1/providers/catalog", status: 503, body: { detail: "down" }, times: -1 });
    const page = await openSettings("");
    await page.getByText("Some settings couldn't refresh").waitFor();
    expect(await page.locator(".settings-nav").count()).toBe(1);
  });
});

describe("general section", () => {
  test("profile defaults: Delete when untouched, Save after an edit, and what is sent", async () => {
    const page = await openSettings("#profile");
    const panel = page.locator("#profile");
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    await panel.locator("input").first().fill("40");
    await panel.getByRole("button", { name: "Save" }).click();
    await page.getByText("Profile defaults saved").waitFor();
    const [put] = await requests("runtime", "PUT", "/api/calibration-profile");
    expect(put.body).toEqual({ schema_version: "calibration_profile_update.v1", cm_per_360: 40, fov: 103 });
  });
});

describe("storage section", () => {
  test("an insufficient-space refusal shows both sizes in the panel's error line", async () => {
    const page = await openSettings("#storage", {
      shell: {
        folders: ["/mnt/small"],
        setLocationError: { availableBytes: 1073741824, code: "storage_location.insufficient_space", requiredBytes: 5368709120 },
      },
    });
    await page.getByRole("button", { name: "Change location…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Change the storage location?").waitFor();
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await expect
      .poll(() => page.locator('[data-role="location-error"]').textContent())
      .toBe("Not enough free space at the target: 5.0 GB required, 1.0 GB available. Free up space or pick another drive.");
    expect(await shellCalls(page, "desktop_set_storage_location")).toEqual([{ path: "/mnt/small" }]);
  });

  test("a chosen folder is recorded for the next start and the section follows the migration", async () => {
    const page = await openSettings("#storage", { shell: { folders: [null, "/mnt/games/MZ"] } });
    const change = page.getByRole("button", { name: "Change location…" });
    await change.click(); // cancelled dialog: nothing is asked
    expect(await page.getByRole("dialog").count()).toBe(0);
    await change.click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.locator('[data-role="restart-pending"]').getByText('Changed to "/mnt/games/MZ"').waitFor();
    await expect.poll(() => page.locator('[data-role="migration-line"]').textContent()).toBe("Migration starts the next time the app starts.");

    // The shell reports the move running, then done: the line follows within the 1 s poll.
    await page.evaluate(() => {
      const s = (window as unknown as { __MZ_SETTINGS_SHELL__: { location: Record<string, unknown> } }).__MZ_SETTINGS_SHELL__;
      s.location = { ...s.location, migration: { phase: "running", movedEntries: ["runs"], pendingEntries: ["sessions", "raw-input"], totalBytes: 0, copiedBytes: 1048576 } };
    });
    await expect.poll(() => page.locator('[data-role="migration-line"]').textContent()).toBe("Migrating data: 1/3 top-level entries, 1.0 MB/0 B");
    expect(await change.isDisabled()).toBe(true);
    await page.evaluate(() => {
      const s = (window as unknown as { __MZ_SETTINGS_SHELL__: { location: Record<string, unknown> } }).__MZ_SETTINGS_SHELL__;
      s.location = { ...s.location, effectiveRoot: "/mnt/games/MZ", restartRequired: false, migration: { phase: "done", movedEntries: [], pendingEntries: [] } };
    });
    await expect.poll(() => page.locator('[data-role="migration-line"]').textContent()).toBe("Data migration complete.");
    expect(await page.locator('[data-role="effective-root"]').textContent()).toBe("/mnt/games/MZ");
  });
});

describe("kovaak section", () => {
  test("a 16-digit Steam id sends nothing; a 17-digit one is saved", async () => {
    const page = await openSettings("#kovaak");
    const input = page.getByRole("textbox", { name: "Steam profile" });
    await input.fill("7656119800000000");
    await page.getByRole("button", { name: "Read scores" }).click();
    await page.getByText("Enter a 17-digit SteamID64").waitFor();
    expect(await requests("runtime", "PUT", "/api/kovaak-connection")).toEqual([]);

    await input.fill(" 76561198000000001 ");
    await page.getByRole("button", { name: "Read scores" }).click();
    await page.getByText("KovaaKs online scores connected").waitFor();
    const [put] = await requests("runtime", "PUT", "/api/kovaak-connection");
    expect(put.body).toEqual({ steam_profile: "76561198000000001", identity_consent: true });
  });
});
