import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { addSettingsShell, shellCalls, type SettingsShellConfig } from "../support/settingsBridge";
import { OPENAI_PROFILE } from "../support/answers";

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

/** What the runtime reports while capture is off. */
const CAPTURE_OFF = {
  availability: "available",
  error: null,
  capture_enabled: false,
  platform_supported: true,
  raw_input_permission: "granted",
  kovaak_process_present: null,
  runtime_health: "healthy",
  telemetry_capture: { restart_exhausted: false },
};

/** A custom service beside the built-in one, as the sidecar lists it. */
const custom = {
  id: 2,
  name: "Local LLM",
  kind: "custom_openai_compatible",
  provider_id: null,
  base_url: "http://127.0.0.1:8080/v1",
  model_id: "local-llama-70b",
  reasoning_effort: null,
  context_window: 32768,
  max_tokens: 4096,
  is_default: false,
  configured: true,
  credential_configured: true,
  has_api_key: true,
  status: "ready",
  discovered_models: [{ model_id: "local-llama-70b" }],
};

interface Focused {
  section: string | null;
  name: string;
}

/** Where the focus is: the section holding it and the focused element's name. */
const focused = (page: Page): Promise<Focused> =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement & { labels?: NodeListOf<HTMLLabelElement> };
    const name = el.getAttribute("aria-label") ?? el.labels?.[0]?.textContent ?? el.textContent ?? "";
    return { section: el.closest(".settings-section")?.id ?? null, name: name.trim() };
  });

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

  test("a section chosen in the navigation, by key or by click, takes the focus to its heading; Tab goes on to its first control", async () => {
    const page = await openSettings("#general");
    // Each section's first control is there once its reads have answered.
    await page.locator('[data-profile="1"]').waitFor({ state: "attached" });
    await page.locator('[data-role="effective-root"]').getByText("/home/player").waitFor({ state: "attached" });
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    // Each entry: its section, and what Tab reaches from the section's heading.
    const table: Record<string, [string, string | null]> = {
      Performance: ["performance", null], // nothing to press in it outside the shell
      "LLM Provider": ["llm-provider", "Mirelo Zandit (recommended)Built-in"],
      "Knowledge base": ["knowledge", "Mirelo Zandit OfficialIn useBuilt-in training knowledge, updated with the app."],
      "Auto capture": ["capture", "Turn off future capture"],
      KovaaK: ["kovaak", "Change folders"],
      "Data & storage": ["storage", "Copy path"],
      // A radio group is entered at the chosen card.
      General: ["general", "Follow system"],
    };
    const seen: Record<string, { heading: Focused; tab: Focused | null }> = {};
    const wanted: typeof seen = {};
    // The names of a section's controls, read as focused() reads them.
    const controls = (section: string) =>
      page.evaluate((id) => {
        const all = document.querySelectorAll<HTMLElement>(`#${id} :is(button, input, select, textarea, a[href], [tabindex])`);
        return [...all].map((el) => (el.getAttribute("aria-label") ?? (el as HTMLInputElement).labels?.[0]?.textContent ?? el.textContent ?? "").trim());
      }, section);
    for (const [entry, [section, first]] of Object.entries(table)) {
      await nav.getByRole("button", { name: entry }).focus();
      await page.keyboard.press("Enter");
      const heading = await focused(page);
      // A user tabs on once the section's controls are drawn; before its reads are answered Tab goes
      // on to whatever comes next.
      if (first) await expect.poll(() => controls(section)).toContain(first);
      if (first) await page.keyboard.press("Tab");
      seen[entry] = { heading, tab: first ? await focused(page) : null };
      wanted[entry] = { heading: { section, name: entry }, tab: first ? { section, name: first } : null };
    }
    expect(seen).toEqual(wanted);

    await nav.getByRole("button", { name: "Data & storage" }).click();
    await expect.poll(() => focused(page)).toEqual({ section: "storage", name: "Data & storage" });
  });

  test("a key pressed again after choosing a section acts on nothing in it", async () => {
    const page = await openSettings("#general");
    // Short enough for the general section to scroll.
    await page.setViewportSize({ width: 1180, height: 520 });
    // Hidden sections are out of the accessibility tree: their controls are found by text.
    const turnOff = page.locator("#capture button", { hasText: "Turn off future capture" });
    await turnOff.waitFor({ state: "attached" });
    await page.locator("#kovaak button", { hasText: "Change folders" }).first().waitFor({ state: "attached" });
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    const captureLine = page.locator('[data-role="capture-state"]');
    const standingBy = await captureLine.textContent();
    expect(standingBy).toMatch(/currently standing by/);

    // Each case is checked on its own (soft): one that fails does not hide the others.
    // Enter on "Auto capture", and Enter again: capture stays on.
    await nav.getByRole("button", { name: "Auto capture" }).focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    expect.soft(await shellCalls(page, "desktop_capture_coordinator_set_enabled")).toEqual([]);
    expect.soft(await captureLine.textContent()).toBe(standingBy);
    expect.soft(await turnOff.count()).toBe(1);
    expect.soft(await focused(page)).toEqual({ section: "capture", name: "Auto capture" });

    // A click on "KovaaK", then Space: no folder dialog opens.
    await nav.getByRole("button", { name: "KovaaK" }).click();
    await page.keyboard.press(" ");
    expect.soft(await shellCalls(page, "plugin:dialog|open")).toEqual([]);
    expect.soft(await focused(page)).toEqual({ section: "kovaak", name: "KovaaK" });

    // A click on "General", then Down: the theme stays; PageDown scrolls the section.
    const theme = () =>
      page.evaluate(() => ({
        checked: document.querySelector<HTMLInputElement>('input[name="settings-theme"]:checked')?.value,
        stored: localStorage.getItem("mirelo-zandit.ui.theme"),
      }));
    const before = await theme();
    await nav.getByRole("button", { name: "General" }).click();
    await page.keyboard.press("ArrowDown");
    expect.soft(await theme()).toEqual(before);
    expect(before.checked).toBe("system");
    await page.keyboard.press("PageDown");
    await expect.poll(() => page.locator(".settings-content").evaluate((el) => el.scrollTop), { timeout: 15_000 }).toBeGreaterThan(0);
  });

  test("with capture off, Space after a click on Auto capture leaves the consent unticked", async () => {
    await env.standins.control("runtime", "set", { capture_status: CAPTURE_OFF });
    const page = await openSettings("#general");
    const consent = page.locator('#capture input[type="checkbox"]');
    await consent.waitFor({ state: "attached" });
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Auto capture" }).click();
    await page.keyboard.press(" ");
    expect(await consent.isChecked()).toBe(false);
    expect(await page.getByRole("button", { name: "Authorize and enable auto capture" }).isDisabled()).toBe(true);
    expect(await shellCalls(page, "desktop_capture_coordinator_set_enabled")).toEqual([]);
    expect(await focused(page)).toEqual({ section: "capture", name: "Auto capture" });
  });

  test("the one back control leaves settings for the coach", async () => {
    const page = await openSettings("#general");
    const back = page.getByRole("button", { name: /^back$|^exit settings$/i });
    expect(await back.count()).toBe(1);
    expect(await back.getAttribute("title")).toBe("Back to Coach");
    await page.getByRole("button", { name: "Exit settings" }).click();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/");
  });

  test("a return to settings in the same document draws the last load, even when the refresh then fails", async () => {
    const page = await openSettings("#llm-provider");
    await page.locator('[data-profile="1"]').waitFor();
    await page.getByRole("button", { name: "Exit settings" }).click();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/");
    await env.standins.control("sidecar", "script", { method: "GET", path: "/v1/provider-profiles", status: 503, body: { detail: "down" }, times: -1 });
    await page.evaluate(() => {
      history.pushState(null, "", "/settings#llm-provider");
      window.dispatchEvent(new Event("mirelo-zandit:navigation"));
    });
    await page.getByText("Some settings couldn't refresh").waitFor();
    expect(await page.locator('[data-profile="1"]').count()).toBe(1);
    expect(await page.getByText("Settings temporarily unavailable").count()).toBe(0);
  });

  test("without a catalog and without profiles the page is the error page; retry brings it back", async () => {
    await env.standins.control("sidecar", "set", { profiles: [] });
    // The coach's model picker reads the catalog too, so the failure lasts until the page shows it.
    await env.standins.control("sidecar", "script", { method: "GET", path: "/v1/providers/catalog", status: 503, body: { detail: "down" }, times: -1 });
    const page = await openSettings("");
    await page.getByText("Settings temporarily unavailable").waitFor();
    await env.standins.control("sidecar", "reset");
    await env.standins.control("sidecar", "set", { profiles: [] });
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
  /** The FOV the runtime keeps. */
  const storedFov = async () => {
    const answer = await fetch(`${env.standins.runtimeUrl}/api/calibration-profile`, { headers: { "X-Mirelo-Zandit-Desktop-Token": env.standins.token } });
    return ((await answer.json()) as { values: { fov: number | null } }).values.fov;
  };
  /** The profile defaults panel, once it offers Delete for the stored FOV 103. */
  const openProfile = async () => {
    const page = await openSettings("#profile");
    const panel = page.locator("#profile");
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    return { page, panel, fov: panel.locator("input").nth(1), button: panel.locator(".settings-actions button") };
  };

  test("profile defaults: Delete when untouched, Save after an edit, and what is sent", async () => {
    const page = await openSettings("#profile");
    const panel = page.locator("#profile");
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    const [cm, fov] = [panel.locator("input").first(), panel.locator("input").nth(1)];
    const save = panel.getByRole("button", { name: "Save" });
    // Out of range or unreadable: the field says why and nothing can be saved.
    for (const [field, text, message] of [
      [cm, "-5", "Enter a number, such as 34.5."],
      [cm, "0", "cm/360 must be at least 0.01."],
      [cm, "abc１２漢", "Enter a number, such as 34.5."],
      [fov, "500", "FOV must be between 0.01 and 180."],
    ] as const) {
      await field.fill(text);
      expect(await panel.getByRole("alert").textContent()).toBe(message);
      expect(await field.getAttribute("aria-invalid")).toBe("true");
      expect(await save.isDisabled()).toBe(true);
      await field.fill(field === cm ? "34.6" : "103");
    }
    expect(await requests("runtime", "PUT", "/api/calibration-profile")).toEqual([]);
    await cm.fill("40");
    // Three clicks in one task, before the button can be redrawn disabled: one request.
    await save.evaluate((button: HTMLButtonElement) => [1, 2, 3].forEach(() => button.click()));
    await page.getByText("Profile defaults saved").waitFor();
    const puts = await requests("runtime", "PUT", "/api/calibration-profile");
    expect(puts.map((p) => p.body)).toEqual([{ schema_version: "calibration_profile_update.v1", cm_per_360: 40, fov: 103 }]);
  });

  test("a double click on Save keeps the defaults it saved; only a later, deliberate click deletes them", async () => {
    const { page, panel, fov, button } = await openProfile();
    // Every click on the button: its label when clicked, and which click of the gesture it was.
    await button.evaluate((el) => {
      const w = window as unknown as { __clicks: { label: string; detail: number }[] };
      w.__clicks = [];
      el.addEventListener("click", (e) => w.__clicks.push({ label: el.textContent ?? "", detail: (e as MouseEvent).detail }), true);
    });
    const clicks = () => page.evaluate(() => (window as unknown as { __clicks: { label: string; detail: number }[] }).__clicks.splice(0));
    const gestures: [number, () => Promise<void>][] = [
      // The browser's own double click, both clicks at once.
      [92, () => button.dblclick()],
      // The worst case: the second press of the double click comes once the button has turned into Delete.
      [
        93,
        async () => {
          const box = (await button.boundingBox())!;
          await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
          await page.mouse.down();
          await page.mouse.up();
          await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
          await page.mouse.down({ clickCount: 2 });
          await page.mouse.up({ clickCount: 2 });
        },
      ],
      // Enter pressed again the moment the button has turned (a key held down repeats it).
      [
        94,
        async () => {
          await button.focus();
          await page.keyboard.press("Enter");
          await button.evaluate(
            (el: HTMLElement) =>
              new Promise<void>((resolve) => {
                const turned = () => {
                  if (el.textContent !== "Delete defaults") return false;
                  el.click();
                  resolve();
                  return true;
                };
                if (turned()) return;
                const observer = new MutationObserver(() => turned() && observer.disconnect());
                observer.observe(el, { childList: true, characterData: true, subtree: true });
              }),
          );
        },
      ],
    ];
    for (const [value, gesture] of gestures) {
      await fov.fill(String(value));
      await gesture();
      // What the user sees once the gesture has been answered, and what the runtime keeps.
      const shown = async () => ({ fov: await fov.inputValue(), button: await button.textContent() });
      await expect.poll(shown, { timeout: 15_000 }).toEqual({ fov: String(value), button: "Delete defaults" });
      expect(await storedFov()).toBe(value);
      const seen = await clicks();
      expect(seen[0]).toEqual({ label: "Save", detail: value === 94 ? 0 : 1 });
      if (value !== 92) expect(seen[1]).toEqual({ label: "Delete defaults", detail: value === 93 ? 2 : 0 });
    }
    expect(await requests("runtime", "DELETE", "/api/calibration-profile")).toEqual([]);
    const puts = await requests("runtime", "PUT", "/api/calibration-profile");
    expect(puts.map((p) => p.body.fov)).toEqual([92, 93, 94]);

    // A click of its own, once the pointer has left the button, deletes them.
    const box = (await button.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y - 40);
    await panel.getByRole("button", { name: "Delete defaults" }).click();
    await page.getByText("Profile defaults deleted; falling back to read values").waitFor();
    expect(await fov.inputValue()).toBe("");
    expect(await storedFov()).toBeNull();
  });

  test("after a save, clicks 1 s and 2 s later, a click after a move inside the button, or Enter again delete nothing; Delete acts once the pointer or the focus has left it", async () => {
    const { page, panel, fov, button } = await openProfile();
    const deleteButton = panel.getByRole("button", { name: "Delete defaults" });
    const centre = async () => {
      const box = (await button.boundingBox())!;
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    // Types the FOV and saves it with a click at the button's centre: where the pointer stays, and when Save was clicked.
    const saveByClick = async (value: number) => {
      await fov.fill(String(value));
      const at = await centre();
      const clickedAt = Date.now();
      await page.mouse.click(at.x, at.y);
      await deleteButton.waitFor();
      return { at, clickedAt };
    };
    // What the user sees: a delete under way shows at once as a busy button.
    const shown = async () => ({ fov: await fov.inputValue(), button: await button.textContent(), busy: await button.getAttribute("aria-busy") });
    const gestures: [number, () => Promise<void>][] = [
      // A user who sees no change clicks again, a second and two seconds after Save.
      [
        92,
        async () => {
          const { at, clickedAt } = await saveByClick(92);
          for (const after of [1000, 2000]) {
            await page.waitForTimeout(Math.max(0, clickedAt + after - Date.now()));
            await page.mouse.click(at.x, at.y);
          }
        },
      ],
      // The hand moves a little between the clicks, without leaving the button.
      [
        93,
        async () => {
          const { at } = await saveByClick(93);
          await page.mouse.move(at.x + 6, at.y + 3, { steps: 4 });
          await page.mouse.click(at.x + 6, at.y + 3);
        },
      ],
      // Enter saves; Enter and Space pressed again.
      [
        94,
        async () => {
          await fov.fill("94");
          await button.focus();
          await page.keyboard.press("Enter");
          await deleteButton.waitFor();
          await page.keyboard.press("Enter");
          await page.keyboard.press(" ");
        },
      ],
      // Enter saves while the pointer rests where Delete, wider than Save, comes to lie: the button grows
      // under the pointer, which is no move of the user's; Enter again.
      [
        95,
        async () => {
          const wide = (await button.boundingBox())!;
          await fov.fill("95");
          const narrow = (await button.boundingBox())!;
          expect(wide.x + wide.width).toBeGreaterThan(narrow.x + narrow.width + 8);
          await page.mouse.move(wide.x + wide.width - 3, wide.y + wide.height / 2);
          await button.focus();
          await page.keyboard.press("Enter");
          await deleteButton.waitFor();
          // The page has taken the pointer as over the grown button.
          await expect.poll(() => button.evaluate((el) => el.matches(":hover")), { timeout: 15_000 }).toBe(true);
          await page.keyboard.press("Enter");
        },
      ],
    ];
    for (const [value, gesture] of gestures) {
      await gesture();
      expect(await shown()).toEqual({ fov: String(value), button: "Delete defaults", busy: null });
      expect(await storedFov()).toBe(value);
    }
    expect(await requests("runtime", "DELETE", "/api/calibration-profile")).toEqual([]);
    expect((await requests("runtime", "PUT", "/api/calibration-profile")).map((p) => p.body.fov)).toEqual([92, 93, 94, 95]);

    // Saved by key with the pointer away from the button (a scroll cannot bring the button under it):
    // once the focus has left the button and come back, Enter deletes.
    await page.mouse.move(5, 5);
    await fov.fill("97");
    await button.focus();
    await page.keyboard.press("Enter");
    await deleteButton.waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.getByText("Profile defaults deleted; falling back to read values").waitFor();
    await expect.poll(() => fov.inputValue()).toBe("");
    expect(await storedFov()).toBeNull();

    // Saved by key with the pointer elsewhere: the pointer comes onto the button and clicks, which
    // deletes nothing until it has left the button once.
    await fov.fill("96");
    await button.focus();
    await page.keyboard.press("Enter");
    await deleteButton.waitFor();
    const at = await centre();
    await page.mouse.move(at.x, at.y, { steps: 4 });
    await page.mouse.click(at.x, at.y);
    expect(await shown()).toEqual({ fov: "96", button: "Delete defaults", busy: null });
    await page.mouse.move(at.x, at.y - 60, { steps: 4 });
    await page.mouse.move(at.x, at.y, { steps: 4 });
    await page.mouse.click(at.x, at.y);
    await expect.poll(() => fov.inputValue()).toBe("");
    expect(await storedFov()).toBeNull();
    expect((await requests("runtime", "DELETE", "/api/calibration-profile")).length).toBe(2);
  });

  test("saving by Enter or Space, and a deliberate delete by Enter, keep the focus on the button", async () => {
    const { page, fov, button } = await openProfile();
    const state = () => button.evaluate((el) => ({ focused: el === document.activeElement, label: el.textContent }));
    for (const [key, value] of [
      ["Enter", 96],
      [" ", 97],
    ] as const) {
      await fov.fill(String(value));
      // A save that takes a while, as on a busy machine.
      const answer = { configured: true, values: { cm_per_360: 34.6, fov: value } };
      await env.standins.control("runtime", "script", { method: "PUT", path: "/api/calibration-profile", status: 200, body: answer, delay_ms: 1000 });
      await button.focus();
      await page.keyboard.press(key);
      await expect.poll(state, { timeout: 15_000 }).toEqual({ focused: true, label: "Delete defaults" });
      // The keyboard goes on from the button.
      await page.keyboard.press("Shift+Tab");
      expect(await fov.evaluate((el) => el === document.activeElement)).toBe(true);
    }

    // The focus came back to Delete: Enter deletes, and the button, now a Save with nothing to save,
    // keeps the focus; Enter on it sends nothing, and the keyboard goes on from it.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.getByText("Profile defaults deleted; falling back to read values").waitFor();
    const held = () => button.evaluate((el) => ({ focused: el === document.activeElement, label: el.textContent, inert: el.getAttribute("aria-disabled") }));
    await expect.poll(held, { timeout: 15_000 }).toEqual({ focused: true, label: "Save", inert: "true" });
    expect(await fov.inputValue()).toBe("");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Shift+Tab");
    expect(await fov.evaluate((el) => el === document.activeElement)).toBe(true);
    // Once the focus has left it, the empty Save is plainly disabled, out of the Tab order.
    expect(await button.evaluate((el: HTMLButtonElement) => el.disabled)).toBe(true);
    expect((await requests("runtime", "PUT", "/api/calibration-profile")).map((p) => p.body.fov)).toEqual([96, 97]);
    expect(await requests("runtime", "DELETE", "/api/calibration-profile")).toHaveLength(1);
  });

  test("a huge cm/360 that was saved comes back as a number the field accepts, with Delete offered", async () => {
    const page = await openSettings("#profile");
    const panel = page.locator("#profile");
    const cm = panel.locator("input").first();
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    await cm.fill("99999999999999999999999");
    await panel.getByRole("button", { name: "Save" }).click();
    await page.getByText("Profile defaults saved").waitFor();
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    await page.reload();
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    expect(await cm.inputValue()).toBe("100000000000000000000000");
    expect(await cm.getAttribute("aria-invalid")).toBeNull();
    expect(await panel.getByRole("alert").count()).toBe(0);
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

  test("a refusal's reason follows the language, and a later accepted change clears it", async () => {
    const page = await openSettings("#storage", {
      shell: {
        folders: ["/mnt/small", "/mnt/games/MZ"],
        setLocationError: { availableBytes: 1073741824, code: "storage_location.insufficient_space", requiredBytes: 5368709120 },
      },
    });
    const errorLine = page.locator('[data-role="location-error"]');
    await page.getByRole("button", { name: "Change location…" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await expect.poll(() => errorLine.textContent()).toMatch(/^Not enough free space at the target: 5.0 GB required/);

    const nav = page.locator(".settings-nav");
    await nav.getByRole("button", { name: "General" }).click();
    await page.getByRole("radio", { name: "简体中文" }).check();
    await nav.getByRole("button", { name: "数据与存储" }).click();
    expect(await errorLine.textContent()).toBe("目标位置空间不足：需要 5.0 GB，可用 1.0 GB。请释放空间或选择其他磁盘。");

    // The shell takes the next folder.
    await page.evaluate(() => {
      (window as unknown as { __MZ_SETTINGS_SHELL__: { config: { setLocationError?: unknown } } }).__MZ_SETTINGS_SHELL__.config.setLocationError = undefined;
    });
    await page.getByRole("button", { name: "更改位置…" }).click();
    await page.locator('.mz-dialog[data-state="open"]').getByRole("button", { name: "确认" }).click();
    await expect.poll(() => page.locator('[data-role="restart-pending"]').textContent()).toBe("已更改为「/mnt/games/MZ」——重启应用后生效；启动时会自动迁移数据。");
    expect(await errorLine.count()).toBe(0);
    expect(await shellCalls(page, "desktop_set_storage_location")).toEqual([{ path: "/mnt/small" }, { path: "/mnt/games/MZ" }]);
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
      s.location = {
        ...s.location,
        migration: { phase: "running", movedEntries: ["runs"], pendingEntries: ["sessions", "raw-input"], totalBytes: 0, copiedBytes: 1048576 },
      };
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

  test("a move that was given up says the data comes back; a dropped one says the data stayed", async () => {
    const home = "/home/player/.local/share/com.mirelozandit.desktop";
    // What the shell reports after a move gave up with "runs" already in the new root.
    const page = await openSettings("#storage", {
      shell: {
        location: {
          effectiveRoot: "/mnt/games/MZ",
          defaultRoot: home,
          customRoot: null,
          restartRequired: true,
          migration: {
            sourceRoot: "/mnt/games/MZ",
            targetRoot: home,
            phase: "planned",
            movedEntries: [],
            pendingEntries: [],
            supersededFiles: [],
            returnEntries: ["runs"],
            totalBytes: 0,
            copiedBytes: 0,
            error: "runs: copy sub/<b>x</b>.bin: Input/output error",
            updatedAt: "2026-12-14T10:00:00Z",
          },
        },
      },
    });
    const line = page.locator('[data-role="migration-line"]');
    await expect
      .poll(() => line.textContent())
      .toBe(
        "The move to the new location could not finish (runs: copy sub/<b>x</b>.bin: Input/output error). The data already moved is brought back to the old location at the next start.",
      );
    expect(await line.getAttribute("data-tone")).toBe("error");
    expect(await line.locator("b").count()).toBe(0);

    // A later give-up with nothing in the new root drops the move; the planned phase is still polled.
    await page.evaluate((root) => {
      const s = (window as unknown as { __MZ_SETTINGS_SHELL__: { location: Record<string, unknown> } }).__MZ_SETTINGS_SHELL__;
      s.location = {
        effectiveRoot: root,
        defaultRoot: root,
        customRoot: null,
        restartRequired: false,
        migration: {
          sourceRoot: root,
          targetRoot: "/mnt/full",
          phase: "failed",
          movedEntries: [],
          pendingEntries: [],
          totalBytes: 0,
          copiedBytes: 0,
          error: "target_unavailable: denied",
        },
      };
    }, home);
    await expect
      .poll(() => page.locator('[data-role="migration-line"]').textContent())
      .toBe("The move to the new location did not happen (the target location is not writable). Your data stayed where it was; you can choose another location.");
    expect(await page.getByRole("button", { name: "Change location…" }).isDisabled()).toBe(false);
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

describe("model services section", () => {
  async function withCustomProfile(): Promise<Page> {
    await env.standins.control("sidecar", "set", { profiles: [OPENAI_PROFILE, custom] });
    const stored = await fetch(`${env.standins.sidecarUrl}/v1/provider-profiles/2/auth/api-key`, {
      method: "PUT",
      headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
      body: JSON.stringify({ api_key: "sk-local-secret-1" }),
    });
    expect(stored.status).toBe(204);
    const page = await openSettings("#llm-provider");
    await page.locator('[data-profile="2"]').click();
    return page;
  }

  test("a rename and a base-URL change send no key member, and the stored key stays", async () => {
    const page = await withCustomProfile();
    await page.getByRole("button", { name: "Rename" }).click();
    await page.getByRole("textbox", { name: "Display name" }).fill("Workstation");
    await page.keyboard.press("Enter");
    await page.locator('[data-profile="2"]').getByText("Workstation").waitFor();
    const url = page.locator('[data-role="base-url"]');
    await url.fill("http://127.0.0.1:9090/v1");
    await url.press("Enter");
    await expect.poll(async () => (await requests("sidecar", "PUT", "/v1/provider-profiles/2")).length).toBe(2);

    const puts = await requests("sidecar", "PUT", "/v1/provider-profiles/2");
    expect(puts.map((p) => [p.body.name, p.body.base_url])).toEqual([
      ["Workstation", "http://127.0.0.1:8080/v1"],
      ["Workstation", "http://127.0.0.1:9090/v1"],
    ]);
    expect(puts.every((p) => !("api_key" in p.body))).toBe(true);
    // The key is still the one stored before, as the eye button reveals it.
    await page.getByRole("button", { name: "Show key" }).click();
    await expect.poll(() => page.locator('[data-role="api-key"]').textContent()).toBe("sk-local-secret-1");
  });

  test("a long name and a long revealed key wrap inside the window at its narrowest, every control in reach", async () => {
    const name = "Workstation ".repeat(16).trim();
    const key = "sk-" + "0123456789abcdef".repeat(10) + "x";
    await env.standins.control("sidecar", "set", {
      profiles: [
        { ...custom, id: 1, is_default: true },
        { ...custom, name },
      ],
    });
    await fetch(`${env.standins.sidecarUrl}/v1/provider-profiles/2/auth/api-key`, {
      method: "PUT",
      headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
      body: JSON.stringify({ api_key: key }),
    });
    const page = await openSettings("#llm-provider");
    await page.setViewportSize({ width: 1180, height: 820 });
    await page.locator('[data-profile="2"]').click();
    await page.getByRole("button", { name: "Show key" }).click();
    await expect.poll(() => page.locator('[data-role="api-key"]').textContent()).toBe(key);
    const inWindow = async (locator: import("playwright-core").Locator) => {
      const box = await locator.boundingBox();
      return box !== null && box.x >= 0 && box.x + box.width <= 1180;
    };
    expect(await inWindow(page.getByRole("button", { name: "Hide key" }))).toBe(true);
    expect(await inWindow(page.locator('[data-role="api-key"]'))).toBe(true);
    expect(await inWindow(page.getByRole("button", { name: "+ Add a service" }))).toBe(true);
    expect(await inWindow(page.locator(".settings-provider-head .settings-danger-icon"))).toBe(true);
    expect(await page.locator('[data-profile="2"] strong').textContent()).toBe(name);
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
  });

  test("a new key is typed into a password field, can be shown, and is saved on Enter", async () => {
    const page = await withCustomProfile();
    await page.locator('[data-role="api-key"]').click();
    const field = page.getByLabel("New API key");
    expect(await field.getAttribute("type")).toBe("password");
    await field.fill("sk-new-key-2");
    await page.getByRole("button", { name: "Show key" }).click();
    expect(await field.getAttribute("type")).toBe("text");
    await field.press("Enter");
    await page.getByText("API key saved.").waitFor();
    const puts = await requests("sidecar", "PUT", "/v1/provider-profiles/2/auth/api-key");
    expect(puts.map((p) => p.body)).toEqual([{ api_key: "sk-local-secret-1" }, { api_key: "sk-new-key-2" }]);
  });

  test("the only profile cannot be deleted, and says why", async () => {
    const page = await openSettings("#llm-provider");
    const trash = page.getByRole("button", { name: "Keep at least one profile" });
    expect(await trash.isDisabled()).toBe(true);
  });

  test("deleting a profile asks once with its impact; a refused delete keeps the dialog, a confirmed one removes it", async () => {
    const page = await withCustomProfile();
    await page.getByRole("button", { name: "Delete this profile" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText('Delete "Local LLM"?').waitFor();
    await dialog.getByText("Deletes this local Provider configuration and credential; analyses are not deleted.").waitFor();
    expect(await dialog.count()).toBe(1);

    await env.standins.control("sidecar", "script", { method: "DELETE", path: "/v1/provider-profiles/2", status: 500, body: { detail: "busy" }, times: 1 });
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await page.getByText("The action didn't finish; no success was faked. Please try again.").waitFor();
    expect(await dialog.count()).toBe(1);
    expect(await page.locator('[data-profile="2"]').count()).toBe(1);

    await dialog.getByRole("button", { name: "Confirm" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await expect.poll(() => page.locator('[data-profile="2"]').count()).toBe(0);
    expect((await requests("sidecar", "DELETE", "/v1/provider-profiles/2")).length).toBe(2);
  });

  test("a device-code authorization shows the code, polls until approved and takes the result", async () => {
    await env.standins.control("sidecar", "set", { auth_flow: "device" });
    const page = await openSettings("#llm-provider");
    await page.getByRole("button", { name: "Reauthorize (OAuth / device code)" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.locator('[data-role="device-code"]').getByText("WDJB-MJHT").waitFor();
    await expect.poll(() => page.locator('[data-role="auth-operation"] [data-status]').getAttribute("data-status"), { timeout: 15000 }).toBe("succeeded");
    await expect
      .poll(async () => (await requests("sidecar", "POST", "/v1/provider-profiles/1/auth/take-result")).map((r) => r.body))
      .toEqual([{ operation_id: expect.stringMatching(/^op-/) }]);
    expect(await page.getByRole("button", { name: "Cancel authorization" }).count()).toBe(0);
  });
});

describe("capture and performance sections", () => {
  test("turning capture on needs the consent tick; the switch waits for the shell and a failure is reported", async () => {
    await env.standins.control("runtime", "set", { capture_status: CAPTURE_OFF });
    const page = await openSettings("#capture", { shell: { switchDelayMs: 1500, switchError: "capture.switch_failed" } });
    await expect
      .poll(() => page.locator('[data-role="capture-state"]').textContent())
      .toBe("Capture starts when a KovaaK process is detected, currently off · Unknown");
    const enable = page.getByRole("button", { name: "Authorize and enable auto capture" });
    expect(await enable.isDisabled()).toBe(true);
    await page.getByRole("checkbox", { name: /I agree to capturing Raw Input/ }).check();
    await enable.click();
    // While the shell works the switch shows it and a second click does nothing.
    expect(await enable.getAttribute("aria-busy")).toBe("true");
    await enable.click({ force: true });
    await page.getByText("The action didn't finish; no success was faked. Please try again.").waitFor();
    expect(await enable.isDisabled()).toBe(false);
    expect(await shellCalls(page, "desktop_capture_coordinator_set_enabled")).toEqual([{ enabled: true }]);
  });

  test("the performance section names the encoder the shell reports", async () => {
    const page = await openSettings("#performance", { shell: { windowCapture: { encoderPath: "mediaFoundationSoftwareH264" } } });
    const chip = page.locator('[data-role="encoder-chip"]');
    await expect.poll(() => chip.textContent()).toBe("Software encoding (high CPU usage, may stutter games)");
    expect(await chip.getAttribute("data-tone")).toBe("warning");
  });
});

describe("knowledge section", () => {
  test("a refused import lists the validator's details, cannot go on, and Back keeps the path", async () => {
    const page = await openSettings("#knowledge");
    await page.getByRole("button", { name: "＋ Import knowledge pack" }).click();
    const dialog = page.getByRole("dialog");
    const path = dialog.getByRole("textbox", { name: "Knowledge pack path" });
    await path.fill("/home/player/packs/invalid-pack");
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByText("Validation failed; nothing was installed").waitFor();
    await dialog.getByText(/^3 errors\./).waitFor();
    expect(await dialog.locator('[data-mark="error"]').count()).toBe(3);
    expect(await dialog.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    await dialog.getByRole("button", { name: "Back" }).click();
    expect(await path.inputValue()).toBe("/home/player/packs/invalid-pack");
  });

  test("an invalid pack: the fallback notice names it, Got it hides it, choosing it only says why", async () => {
    await env.standins.control("runtime", "set", {
      knowledge: {
        active: "official",
        packs: [
          {
            pack_id: "broken",
            display_name: "Broken drills",
            valid: false,
            installed_at: "2026-12-01T10:00:00Z",
            has_mapping: false,
            author: "",
            pack_version: "0.1.0",
          },
          {
            pack_id: "good",
            display_name: "Good drills",
            valid: true,
            installed_at: "2026-12-02T10:00:00Z",
            has_mapping: true,
            author: "Guild",
            pack_version: "1.0.0",
          },
        ],
      },
    });
    const page = await openSettings("#knowledge");
    await page.getByText('The pack "Broken drills" failed validation and can\'t be used.').waitFor();
    await page.getByRole("button", { name: "Got it" }).click();
    expect(await page.getByText("Automatically fell back to the official knowledge base").count()).toBe(0);
    await page.locator('[data-pack-id="broken"]').click();
    await page.getByText("This pack failed validation and can't be activated. Fix it and re-import.").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await requests("runtime", "POST", "/api/knowledge-packs/activate")).toEqual([]);
  });

  test("an accepted import is installed, then activated from the last step", async () => {
    const page = await openSettings("#knowledge");
    await page.getByRole("button", { name: "＋ Import knowledge pack" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("textbox", { name: "Knowledge pack path" }).fill("  /home/player/packs/flick-drills  ");
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByText("manifest.json · coach_knowledge_pack.v1 · flick-drills@1.0.0", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Finish and activate" }).click();
    await page.getByText('Installed and activated "flick-drills".').waitFor();
    const imports = await requests("runtime", "POST", "/api/knowledge-packs/import");
    expect(imports.map((r) => r.body)).toEqual([{ source_path: "/home/player/packs/flick-drills" }]);
    const activations = await requests("runtime", "POST", "/api/knowledge-packs/activate");
    expect(activations.map((r) => r.body)).toEqual([{ active: "flick-drills" }]);
  });
});

describe("storage cleanup", () => {
  test("a cap below 1 GB is refused; 2.5 is sent as 2.5 GiB and shown as the answer rounds it", async () => {
    const page = await openSettings("#storage");
    const cap = page.getByRole("spinbutton", { name: "Cap (GB)" });
    // "10" is also the text before the answer: wait for the answer itself.
    await expect.poll(() => page.getByText("Reading storage usage").count(), { timeout: 30_000 }).toBe(0);
    await expect.poll(() => cap.inputValue()).toBe("10");
    await cap.fill("0.5");
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText("The cap must be at least 1 GB.").waitFor();
    await cap.fill("99999999999");
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText("The cap can be at most 1048576 GB.").waitFor();
    expect(await requests("runtime", "PUT", "/api/storage/analysis-cleanup")).toEqual([]);
    await cap.fill("2.5");
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText("Cleanup settings saved.").waitFor();
    const [put] = await requests("runtime", "PUT", "/api/storage/analysis-cleanup");
    expect(put.body).toEqual({ enabled: false, limit_bytes: 2684354560 });
    expect(await cap.inputValue()).toBe("3");
  });

  test("a cap typed before the settings are read stays as typed when they arrive", async () => {
    await env.standins.control("runtime", "script", {
      method: "GET",
      path: "/api/storage/analysis-cleanup",
      status: 200,
      body: { enabled: true, limit_bytes: 20 * 1073741824, last_run: null },
      delay_ms: 1500,
    });
    const page = await openSettings("#storage");
    const cap = page.getByRole("spinbutton", { name: "Cap (GB)" });
    await cap.fill("4");
    await expect.poll(() => page.getByText("Reading storage usage").count(), { timeout: 30_000 }).toBe(0);
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText("Cleanup settings saved.").waitFor();
    const [put] = await requests("runtime", "PUT", "/api/storage/analysis-cleanup");
    expect(put.body).toEqual({ enabled: true, limit_bytes: 4 * 1073741824 });
  });

  test("a run with only its raw trace lists it, reveals the trace and removes only the trace", async () => {
    await env.standins.control("runtime", "set", {
      kovaak_runs: [
        {
          id: 21,
          run_ref: "run:21",
          scenario: "Air Angelic",
          created_at: "2026-12-01T10:00:00Z",
          training_at: "2026-12-01T10:00:00Z",
          video_artifact_ref: null,
          trace_quality: { state: "attached" },
          video_size_bytes: null,
          raw_size_bytes: 2048,
          video_error: null,
          trace_error: null,
          finalization_state: "finalized",
        },
      ],
      incomplete: [],
    });
    const page = await openSettings("#storage");
    const row = page.locator('[data-run-id="21"]');
    await row.getByText("Raw trace · 2.0 KB · December 1").waitFor();
    await row.getByRole("button", { name: "Open location" }).click();
    await expect.poll(async () => (await requests("runtime", "POST", "/api/storage/reveal")).map((r) => r.body)).toEqual([{ kind: "run_raw", run_id: 21 }]);
    await row.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("dialog").getByText("Remove this run's raw trace?").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.getByText("There are no recordings or raw traces to clean up.").waitFor();
    expect((await requests("runtime", "DELETE", /\/evidence\//)).map((r) => r.path)).toEqual(["/api/kovaak-runs/21/evidence/raw"]);
  });
});

describe("kovaak folders", () => {
  test("choosing only the Stats folder cannot be saved; both are saved together and the view turns compact", async () => {
    const page = await openSettings("#kovaak", { shell: { folders: ["/games/kovaak/stats", null, "/games/kovaak/performance"] } });
    const save = page.getByRole("button", { name: "Save and enable" });
    await page.locator('[data-kind="stats"]').getByRole("button").click();
    await page.locator('[data-kind="stats"]').getByText("Selected, waiting to be saved together").waitFor();
    expect(await save.isDisabled()).toBe(true);
    await page.locator('[data-kind="performance"]').getByRole("button").click(); // cancelled
    expect(await save.isDisabled()).toBe(true);
    await page.locator('[data-kind="performance"]').getByRole("button").click();
    await save.click();
    await expect.poll(() => page.locator('[data-role="folders-line"]').textContent()).toBe("Stats 12 files · Performance 12 files found.");
    const [put] = await requests("runtime", "PUT", "/api/kovaak-local-directories");
    expect(put.body).toEqual({ stats_dir: "/games/kovaak/stats", performance_dir: "/games/kovaak/performance" });
  });
});

describe("buttons that work in place, and who a failure is put on", () => {
  /** Where a button stands: busy, marked disabled (aria or native), and whether it has the focus. */
  const standing = (button: import("playwright-core").Locator) =>
    button.evaluate((el: HTMLButtonElement) => ({
      busy: el.getAttribute("aria-busy"),
      inert: el.getAttribute("aria-disabled") ?? (el.disabled ? "disabled" : null),
      focused: el === document.activeElement,
    }));
  const failSlowly = (role: "runtime" | "sidecar", method: string, path: string, status = 500, delay_ms = 2000) =>
    env.standins.control(role, "script", { method, path, status, body: { detail: { code: "internal", message: "boom" } }, delay_ms });
  /** The focused element's name. */
  const focusedName = (page: Page) => focused(page).then((f) => f.name);

  test("Read scores whose save fails after a while keeps the focus; Enter while it works is ignored, Enter after the failure tries again", async () => {
    const page = await openSettings("#kovaak");
    const input = page.getByRole("textbox", { name: "Steam profile" });
    // Its label changes while it works: found by where it stands.
    const read = page.locator("#kovaak .settings-row", { has: input }).getByRole("button");
    await input.fill("76561198000000001");
    await failSlowly("runtime", "PUT", "/api/kovaak-connection");
    await read.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => standing(read)).toEqual({ busy: "true", inert: "true", focused: true });
    expect(await read.textContent()).toBe("Reading…");
    await page.keyboard.press("Enter");
    await expect.poll(() => standing(read), { timeout: 15_000 }).toEqual({ busy: null, inert: null, focused: true });
    await page.getByText("This Steam profile couldn't be connected: the service failed, not your link or ID. Please try again.").waitFor();
    expect(await requests("runtime", "PUT", "/api/kovaak-connection")).toHaveLength(1);
    // The keyboard goes on from the button, and Enter on it tries again.
    await page.keyboard.press("Shift+Tab");
    expect(await focusedName(page)).toBe("Steam profile");
    await page.keyboard.press("Tab");
    expect(await read.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await page.getByText("KovaaKs online scores connected").waitFor();
    expect((await requests("runtime", "PUT", "/api/kovaak-connection")).map((r) => r.body)).toEqual([
      { steam_profile: "76561198000000001", identity_consent: true },
      { steam_profile: "76561198000000001", identity_consent: true },
    ]);
  });

  const withCustom = () => env.standins.control("sidecar", "set", { profiles: [OPENAI_PROFILE, custom] });
  const chooseCustom = (page: Page) => page.locator('[data-profile="2"]').click();

  // Each button: how to reach it, the request its press sends (answered 500 after 2 s), and the control
  // Tab reaches from it afterwards, where one follows it.
  const cases: {
    name: string;
    hash: string;
    shell?: SettingsShellConfig;
    prepare?: () => Promise<unknown>;
    reach: (page: Page) => Promise<import("playwright-core").Locator>;
    request: ["runtime" | "sidecar", string, string];
    next?: string;
  }[] = [
    {
      name: "the profile's Save",
      hash: "#profile",
      reach: async (page) => {
        const panel = page.locator("#profile");
        await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
        await panel.locator("input").nth(1).fill("91");
        return panel.locator(".settings-actions button");
      },
      request: ["runtime", "PUT", "/api/calibration-profile"],
      next: "Check for updates",
    },
    {
      name: "Refresh scores",
      hash: "#kovaak",
      prepare: () => env.standins.control("runtime", "set", { kovaak_connection: { connected: true } }),
      reach: async (page) => page.getByRole("button", { name: "Refresh scores" }),
      request: ["runtime", "POST", "/api/kovaak-connection/refresh"],
      next: "Stop using this source",
    },
    {
      name: "Save and enable (KovaaK folders)",
      hash: "#kovaak",
      shell: { folders: ["/games/kovaak/stats", "/games/kovaak/performance"] },
      reach: async (page) => {
        await page.locator('[data-kind="stats"]').getByRole("button").click();
        await page.locator('[data-kind="stats"]').getByText("Selected, waiting to be saved together").waitFor();
        await page.locator('[data-kind="performance"]').getByRole("button").click();
        await page.locator('[data-kind="performance"]').getByText("Selected, waiting to be saved together").waitFor();
        return page.getByRole("button", { name: "Save and enable" });
      },
      request: ["runtime", "PUT", "/api/kovaak-local-directories"],
    },
    {
      name: "a custom service's Get models",
      hash: "#llm-provider",
      prepare: withCustom,
      reach: async (page) => {
        await chooseCustom(page);
        return page.getByRole("button", { name: "Get models" });
      },
      request: ["sidecar", "POST", "/v1/provider-profiles/custom/models"],
    },
    {
      name: "the confirm of a profile's delete",
      hash: "#llm-provider",
      prepare: withCustom,
      reach: async (page) => {
        await chooseCustom(page);
        await page.getByRole("button", { name: "Delete this profile" }).click();
        return page.getByRole("dialog").getByRole("button", { name: "Confirm" });
      },
      request: ["sidecar", "DELETE", "/v1/provider-profiles/2"],
    },
    {
      name: "the knowledge import's Next",
      hash: "#knowledge",
      reach: async (page) => {
        await page.getByRole("button", { name: "＋ Import knowledge pack" }).click();
        await page.getByRole("dialog").getByRole("textbox", { name: "Knowledge pack path" }).fill("/home/player/packs/flick-drills");
        return page.getByRole("dialog").getByRole("button", { name: "Next" });
      },
      request: ["runtime", "POST", "/api/knowledge-packs/import"],
    },
    {
      name: "the cleanup cap's Apply",
      hash: "#storage",
      reach: async (page) => {
        await expect.poll(() => page.getByText("Reading storage usage").count(), { timeout: 30_000 }).toBe(0);
        return page.getByRole("button", { name: "Apply" });
      },
      request: ["runtime", "PUT", "/api/storage/analysis-cleanup"],
    },
  ];

  test.each(cases)("$name keeps the focus while it works and after it fails; a press meanwhile is ignored", async (c) => {
    await c.prepare?.();
    const page = await openSettings(c.hash, { shell: c.shell });
    // Found once: a label that changes while it works does not lose it.
    await (await c.reach(page)).evaluate((el) => el.setAttribute("data-probe", ""));
    const button = page.locator("[data-probe]");
    const [role, method, path] = c.request;
    await failSlowly(role, method, path);
    await button.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => standing(button)).toEqual({ busy: "true", inert: "true", focused: true });
    await page.keyboard.press("Enter");
    await page.keyboard.press(" ");
    await expect.poll(() => standing(button), { timeout: 15_000 }).toEqual({ busy: null, inert: null, focused: true });
    expect(await requests(role, method, path)).toHaveLength(1);
    if (c.next) {
      await page.keyboard.press("Tab");
      expect(await focusedName(page)).toBe(c.next);
    }
  });

  test("a failed save says the service failed, or asks to check the input when it was refused, in both languages", async () => {
    const seen: Record<string, string> = {};
    for (const locale of ["en-US", "zh-CN"]) {
      const page = await openSettings("#kovaak", { locale });
      const row = page.locator("#kovaak .settings-row:has(input[aria-label])");
      const [input, read] = [row.locator("input"), row.getByRole("button")];
      await input.fill("76561198000000001");
      for (const status of [422, 404, 429, 500, 503]) {
        const sent = (await requests("runtime", "PUT", "/api/kovaak-connection")).length;
        await failSlowly("runtime", "PUT", "/api/kovaak-connection", status, 0);
        await read.click();
        await expect.poll(async () => (await requests("runtime", "PUT", "/api/kovaak-connection")).length).toBe(sent + 1);
        await expect.poll(() => standing(read), { timeout: 15_000 }).toMatchObject({ busy: null });
        seen[`kovaak ${locale} ${status}`] = (await page.locator("#kovaak .mz-notice__body").textContent()) ?? "";
      }

      await page.locator(".settings-nav__item[data-section='general']").click();
      const panel = page.locator("#profile");
      await panel.locator("input").nth(1).fill("90");
      const save = panel.locator(".settings-actions button");
      for (const status of [422, 500]) {
        const sent = (await requests("runtime", "PUT", "/api/calibration-profile")).length;
        await failSlowly("runtime", "PUT", "/api/calibration-profile", status, 0);
        await save.click();
        await expect.poll(async () => (await requests("runtime", "PUT", "/api/calibration-profile")).length).toBe(sent + 1);
        await expect.poll(() => standing(save), { timeout: 15_000 }).toMatchObject({ busy: null });
        seen[`profile ${locale} ${status}`] = (await page.locator(".mz-toast__body").textContent()) ?? "";
      }
    }
    const kovaak = {
      en: [
        "This Steam profile couldn't be connected. Check the link or ID and try again.",
        "This Steam profile couldn't be connected: the service failed, not your link or ID. Please try again.",
      ],
      zh: ["没能连接这个 Steam 资料，请确认链接或 ID 后重试。", "没能连接这个 Steam 资料：服务出错了，不是链接或 ID 的问题。请重试。"],
    };
    const profile = {
      en: ["The profile couldn't be saved. Check the values.", "The profile couldn't be saved: the local service failed, not your values. Please try again."],
      zh: ["档案未能保存，请检查数值。", "档案未能保存：本地服务出错，不是数值的问题。请重试。"],
    };
    expect(seen).toEqual({
      "kovaak en-US 422": kovaak.en[0],
      "kovaak en-US 404": kovaak.en[0],
      "kovaak en-US 429": kovaak.en[1],
      "kovaak en-US 500": kovaak.en[1],
      "kovaak en-US 503": kovaak.en[1],
      "profile en-US 422": profile.en[0],
      "profile en-US 500": profile.en[1],
      "kovaak zh-CN 422": kovaak.zh[0],
      "kovaak zh-CN 404": kovaak.zh[0],
      "kovaak zh-CN 429": kovaak.zh[1],
      "kovaak zh-CN 500": kovaak.zh[1],
      "kovaak zh-CN 503": kovaak.zh[1],
      "profile zh-CN 422": profile.zh[0],
      "profile zh-CN 500": profile.zh[1],
    });
  });

  test("a leave while a slow save runs counts: off and back, or Tab away and back, and the next press deletes", async () => {
    const page = await openSettings("#profile");
    const panel = page.locator("#profile");
    await panel.getByRole("button", { name: "Delete defaults" }).waitFor();
    const fov = panel.locator("input").nth(1);
    const button = panel.locator(".settings-actions button");
    // The answer a save gets, 3 s late: what was sent.
    const slowSave = (cm: number | null, fov: number) =>
      env.standins.control("runtime", "script", {
        method: "PUT",
        path: "/api/calibration-profile",
        status: 200,
        body: { configured: true, values: { cm_per_360: cm, fov } },
        delay_ms: 3000,
      });
    const deleted = async (count: number) => {
      await expect.poll(() => fov.inputValue(), { timeout: 15_000 }).toBe("");
      expect(await requests("runtime", "DELETE", "/api/calibration-profile")).toHaveLength(count);
    };

    // Saved by a click; the pointer moves off and back while the save is under way.
    await fov.fill("91");
    await slowSave(34.6, 91);
    const box = (await button.boundingBox())!;
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.mouse.click(at.x, at.y);
    await expect.poll(() => button.getAttribute("aria-busy")).toBe("true");
    await page.mouse.move(at.x, at.y - 60, { steps: 4 });
    await page.mouse.move(at.x, at.y, { steps: 4 });
    expect(await button.getAttribute("aria-busy")).toBe("true");
    await expect.poll(() => button.textContent(), { timeout: 15_000 }).toBe("Delete defaults");
    await page.mouse.click(at.x, at.y);
    await deleted(1);

    // Saved by Enter; Tab away and back while the save is under way.
    await page.mouse.move(5, 5);
    await fov.fill("92");
    // The delete emptied both fields.
    await slowSave(null, 92);
    await button.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => button.getAttribute("aria-busy")).toBe("true");
    await page.keyboard.press("Tab");
    expect(await focusedName(page)).toBe("Check for updates");
    await page.keyboard.press("Shift+Tab");
    expect(await button.getAttribute("aria-busy")).toBe("true");
    await expect.poll(() => button.textContent(), { timeout: 15_000 }).toBe("Delete defaults");
    expect(await button.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await deleted(2);
  });

  /** The accessible description of the element, as the browser hands it to a screen reader. */
  async function describedAs(page: Page, selector: string): Promise<string | null> {
    const cdp = await page.context().newCDPSession(page);
    try {
      const { result } = await cdp.send("Runtime.evaluate", { expression: `document.querySelector(${JSON.stringify(selector)})` });
      const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { objectId: result.objectId, fetchRelatives: false });
      return (nodes[0]?.description?.value as string | undefined) ?? null;
    } finally {
      await cdp.detach();
    }
  }

  test("a Delete held after a save says why, in both languages, until it is released", async () => {
    const why = {
      "en-US": "Just saved. Move the pointer or the focus off this button first; pressing it after that deletes the defaults.",
      "zh-CN": "刚刚已保存。先把指针或焦点移出此按钮，再按它才会删除默认值。",
    };
    for (const [locale, value] of [
      ["en-US", "93"],
      ["zh-CN", "94"],
    ] as const) {
      const page = await openSettings("#profile", { locale });
      const panel = page.locator("#profile");
      const fov = panel.locator("input").nth(1);
      const button = panel.locator(".settings-actions button");
      const selector = "#profile .settings-actions button";
      // The stored defaults are read: Delete is offered, and not held.
      await expect.poll(() => fov.inputValue()).not.toBe("");
      expect(await describedAs(page, selector)).toBeNull();
      await fov.fill(value);
      const saveLabel = await button.textContent();
      await button.focus();
      await page.keyboard.press("Enter");
      await expect.poll(() => button.textContent(), { timeout: 15_000 }).not.toBe(saveLabel);
      await expect.poll(() => button.getAttribute("aria-busy")).toBeNull();
      expect({ inert: await button.getAttribute("aria-disabled"), why: await describedAs(page, selector) }).toEqual({ inert: "true", why: why[locale] });
      await page.keyboard.press("Tab");
      await page.keyboard.press("Shift+Tab");
      expect({ inert: await button.getAttribute("aria-disabled"), why: await describedAs(page, selector) }).toEqual({ inert: null, why: null });
    }
  });

  test("a stored service's model list: an empty one says no usable models, an unreachable service says the connection failed", async () => {
    await env.standins.control("sidecar", "set", {
      profiles: [
        OPENAI_PROFILE,
        { ...custom, base_url: "https://no-models.example/v1" },
        { ...custom, id: 3, name: "Gone", base_url: "https://unreachable.example/v1" },
      ],
    });
    const page = await openSettings("#llm-provider");
    const shown = async () => ({
      line: await page.locator(".settings-provider-detail .settings-error-line").textContent(),
      models: await page.locator(".settings-models li").count(),
    });
    for (const [id, line] of [
      [2, "No usable models were returned"],
      [3, "Connection failed — check the settings"],
    ] as const) {
      await page.locator(`[data-profile="${id}"]`).click();
      await page.getByRole("button", { name: "Get models" }).click();
      await expect.poll(() => page.locator(".settings-provider-detail .settings-error-line").count(), { timeout: 15_000 }).toBe(1);
      expect(await shown()).toEqual({ line, models: 0 });
    }
  });

  test("a base URL the parser would rewrite is refused with the reason and not sent; a plain one is", async () => {
    await withCustom();
    const page = await openSettings("#llm-provider");
    await chooseCustom(page);
    const url = page.locator('[data-role="base-url"]');
    for (const [text, reason] of [
      ["https://api.exa\u200bmple.com/v1", "The address holds an invisible, full-width or other non-ASCII character"],
      ["https://ａｐｉ.example.com/v1", "The address holds an invisible, full-width or other non-ASCII character"],
      ["https://api.example.com:/v1", 'The port (the number after the host and ":") must be between 1 and 65535.'],
      ["https://api.example.com/v1/../v2", "The address would be rewritten before it is sent"],
    ]) {
      await url.fill(text);
      await expect.poll(() => page.getByRole("alert").textContent()).toContain(reason);
      await url.press("Enter");
    }
    await url.fill(" https://api.example.com:8443/v1/ ");
    await url.press("Enter");
    await expect
      .poll(async () => (await requests("sidecar", "PUT", "/v1/provider-profiles/2")).map((r) => r.body.base_url))
      .toEqual(["https://api.example.com:8443/v1/"]);
  });
});
