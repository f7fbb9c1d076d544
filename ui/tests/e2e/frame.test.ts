import { describe, expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";
import { gateMounted } from "../support/browser";

const env = useEnvironment();

function localIso(date: Date): string {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

function session(id: number, title: string, at: Date, preview: string | null = null, kind = "conversation") {
  return {
    id,
    kind,
    title,
    summary: null,
    last_message_preview: preview,
    created_at: localIso(at),
    updated_at: localIso(at),
    status: "active",
    archived: false,
    deleted_at: null,
    title_pending: false,
  };
}

/** Sessions placed in each day group relative to the browser's local midnight. */
function groupedSessions() {
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const hoursBefore = (base: Date, h: number) => new Date(base.getTime() - h * 3600_000);
  const todayAt = new Date(Math.max(midnight.getTime() + 60_000, now.getTime() - 60_000));
  return [
    session(1, "Coach", todayAt, "Your tracking looks steadier today.", "primary"),
    session(2, "Voltaic tracking review", todayAt, "Let's look at your overshoot."),
    session(3, "Reload clicking plan", hoursBefore(midnight, 2), "Three runs a day."),
    session(4, "Sensitivity questions", hoursBefore(midnight, 72), "34 cm/360 is a good start."),
    session(5, "Warm-up routine", hoursBefore(midnight, 30 * 24), "Start with large targets."),
    { ...session(6, "Archived talk", todayAt), archived: true },
  ];
}

describe("sessions rail", () => {
  test("lists the sidecar's sessions by day, searches them and deletes with two presses", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    const rail = page.locator(".task7-session-rail");
    await rail.locator(".task7-session-rail__item").first().waitFor();

    const groups = await rail
      .locator(".task7-session-rail__group")
      .evaluateAll((els) => els.map((el) => [el.getAttribute("data-group"), el.querySelectorAll(".task7-session-rail__item").length]));
    expect(groups).toEqual([
      ["today", 2],
      ["yesterday", 1],
      ["week", 1],
      ["older", 1],
    ]);
    await expect.poll(() => rail.locator('[aria-current="page"] .task7-session-rail__title').textContent()).toBe("Coach");

    const search = rail.getByRole("searchbox");
    await search.fill("OVERSHOOT");
    await expect.poll(() => rail.locator(".task7-session-rail__title").allTextContents()).toEqual(["Voltaic tracking review"]);
    await search.fill("no such words");
    await rail.getByText("没有匹配的会话").waitFor();
    await rail.getByRole("button", { name: "清除搜索" }).click();
    await expect.poll(() => rail.locator(".task7-session-rail__item").count()).toBe(5);

    // The first press arms; arming another item disarms the first; the second press deletes.
    await rail.getByRole("button", { name: "删除 Voltaic tracking review" }).click();
    await rail.getByRole("button", { name: "确认删除 Voltaic tracking review" }).waitFor();
    await rail.getByRole("button", { name: "删除 Reload clicking plan" }).click();
    expect(await rail.getByRole("button", { name: "确认删除 Voltaic tracking review" }).count()).toBe(0);
    await rail.getByRole("button", { name: "删除 Voltaic tracking review" }).click();
    await rail.getByRole("button", { name: "确认删除 Voltaic tracking review" }).click();
    await page.getByText("会话已删除。").waitFor();
    await expect.poll(() => rail.getByText("Voltaic tracking review").count()).toBe(0);
    const log = (await env.standins.control("sidecar", "requests")) as { requests: { method: string; path: string; headers: Record<string, string> }[] };
    expect(log.requests.filter((r) => r.method === "DELETE").map((r) => r.path)).toEqual(["/v1/sessions/2"]);
    expect(log.requests.every((r) => r.headers["x-user-id"] === "desktop-local" && r.headers["x-locale"] === "zh-CN")).toBe(true);
  });

  test("a failed delete reports it and brings the session back", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    await env.standins.control("sidecar", "script", { method: "DELETE", path: "/v1/sessions/3", status: 409, body: { detail: "busy" } });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    const rail = page.locator(".task7-session-rail");
    await rail.getByRole("button", { name: "删除 Reload clicking plan" }).click();
    await rail.getByRole("button", { name: "确认删除 Reload clicking plan" }).click();
    await page.getByText("会话删除失败，请重试。").waitFor();
    await rail.getByText("Reload clicking plan").waitFor();
  });

  test("selecting a session puts it in the address and the top bar", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task7-session-rail").getByText("Sensitivity questions").click();
    await page.waitForURL(`${env.server.origin}/s?sessionId=4`);
    await expect.poll(() => page.locator(".task3-coach-topbar-title").textContent()).toBe("Sensitivity questions");
    await page.getByRole("button", { name: "新对话" }).click();
    await page.waitForURL(`${env.server.origin}/`);
    // A new chat is empty: the coach home shows, with the drag band in place of the top bar.
    await page.locator(".task3-home-drag-band").waitFor();
  });
});

describe("which session is current, and what rail actions leave behind", () => {
  const current = (page: import("playwright-core").Page) => page.locator('.task7-session-rail [aria-current="page"] .task7-session-rail__title').textContent();

  test("the primary session wins on a first start, wherever the list puts it; a stored last session wins over it", async () => {
    const list = groupedSessions().map((s) => ({ ...s, kind: s.id === 3 ? "primary" : "conversation" }));
    await env.standins.control("sidecar", "set", { coach_sessions: list });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await expect.poll(() => current(page)).toBe("Reload clicking plan");
    await expect.poll(() => page.evaluate(() => localStorage.getItem("mirelo-zandit.last-coach-session"))).toBe("3");

    await page.evaluate(() => localStorage.setItem("mirelo-zandit.last-coach-session", "4"));
    await page.reload();
    await expect.poll(() => current(page)).toBe("Sensitivity questions");
    await expect.poll(() => page.locator(".task3-coach-topbar-title").textContent()).toBe("Sensitivity questions");
  });

  test("a group of 6 shows 5 and a toggle for all of them", async () => {
    const today = new Date();
    const list = [1, 2, 3, 4, 5, 6].map((id) => session(id, `Session ${id}`, new Date(today.getTime() - id * 1000)));
    await env.standins.control("sidecar", "set", { coach_sessions: list });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    const items = page.locator(".task7-session-rail__item");
    await page.getByRole("button", { name: "显示全部 6 个" }).click();
    await expect.poll(() => items.count()).toBe(6);
    await page.getByRole("button", { name: "只显示前 5 个" }).click();
    await expect.poll(() => items.count()).toBe(5);
    expect(await page.locator(".task7-session-rail__title").allTextContents()).toEqual(["Session 1", "Session 2", "Session 3", "Session 4", "Session 5"]);
  });

  test("an archive the sidecar refuses is reported, and the session stays", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    await env.standins.control("sidecar", "script", { method: "PATCH", path: "/v1/sessions/4", status: 500, body: { detail: "disk full" } });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await page.getByRole("button", { name: "归档 Sensitivity questions" }).click();
    await page.getByText("会话归档失败，请重试。").waitFor();
    expect(await page.getByText("会话已归档").count()).toBe(0);
    await expect.poll(() => page.locator(".task7-session-rail__title").allTextContents()).toContain("Sensitivity questions");
    const log = (await env.standins.control("sidecar", "requests")) as { requests: { method: string; path: string; body: unknown }[] };
    expect(log.requests.filter((r) => r.method === "PATCH")).toEqual([expect.objectContaining({ path: "/v1/sessions/4", body: { status: "archived" } })]);
  });

  test("deleting the session named in the address takes its id out and keeps the rest of the query", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/s?sessionId=4&from=test`);
    await expect.poll(() => current(page)).toBe("Sensitivity questions");
    await page.getByRole("button", { name: "删除 Sensitivity questions" }).click();
    await page.getByRole("button", { name: "确认删除 Sensitivity questions" }).click();
    await page.getByText("会话已删除。").waitFor();
    await page.waitForURL(`${env.server.origin}/s?from=test`);
  });

  test("?intent=coach-analysis opens a new chat and leaves the address", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/?intent=coach-analysis`);
    await page.waitForURL(`${env.server.origin}/`);
    await expect.poll(() => current(page)).toBe("新对话");
  });

  test("with the sidecar down the rail stays silent; an empty list says so", async () => {
    await env.standins.control("sidecar", "script", { method: "GET", path: "/v1/sessions", status: 503, body: { detail: "starting" }, times: -1 });
    const { page } = await env.open();
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/sessions");
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task7-session-rail").waitFor();
    const listed = async () =>
      ((await env.standins.control("sidecar", "requests")) as { requests: { path: string }[] }).requests.some((r) => r.path === "/v1/sessions");
    await expect.poll(listed).toBe(true);
    // The 503 has reached the page; a rail that took it for an empty list would draw that line within
    // this second, even on a loaded machine.
    expect((await answered).status()).toBe(503);
    await page.waitForTimeout(1000);
    expect(await page.locator(".task7-session-rail__empty").count()).toBe(0);

    await env.standins.control("sidecar", "reset");
    await env.standins.control("sidecar", "set", { coach_sessions: [] });
    await page.reload();
    await page.getByText("还没有会话").waitFor();
  });

  test("rail titles use the whole row while the item's actions are hidden", async () => {
    const long = "A very long session title about tracking, flicking, switching and reading targets";
    await env.standins.control("sidecar", "set", { coach_sessions: [session(1, long, new Date())] });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    const title = page.locator(".task7-session-rail__title").first();
    await title.waitFor();
    await page.mouse.move(900, 400);
    const [titleRight, rowRight] = await title.evaluate((el) => [
      el.getBoundingClientRect().right,
      el.closest(".task7-session-rail__select")!.getBoundingClientRect().right,
    ]);
    // Only the button's own 8 px padding separates the cut title from the row's end.
    expect(rowRight - titleRight).toBeLessThanOrEqual(10);
  });
});

describe("frame layout and keyboard", () => {
  test("pages keep clear of the window controls; settings is left by Escape or its one back control, and Tab stays inside it", async () => {
    const { page } = await env.open({ locale: "en-US" });
    const controlsBottom = async () =>
      (await page.locator(".task3-window-controls").boundingBox())!.y + (await page.locator(".task3-window-controls").boundingBox())!.height;
    for (const route of ["/history", "/no/such/route"]) {
      await page.goto(`${env.server.origin}${route}`);
      const body = page.locator(".task3-page-body");
      await body.waitFor();
      expect((await body.boundingBox())!.y, route).toBeGreaterThanOrEqual(await controlsBottom());
    }

    await page.goto(`${env.server.origin}/history`);
    await page.locator(".task7-session-rail").getByRole("button", { name: "Settings" }).click();
    await page.waitForURL(`${env.server.origin}/settings`);
    const overlay = page.locator("[data-settings-page]");
    expect((await overlay.locator(".task3-page-body").boundingBox())!.y).toBeGreaterThanOrEqual(await controlsBottom());
    await page.keyboard.press("Escape");
    await page.waitForURL(`${env.server.origin}/history`);

    await page.locator(".task7-session-rail").getByRole("button", { name: "Settings" }).click();
    await page.waitForURL(`${env.server.origin}/settings`);
    const back = overlay.getByRole("button", { name: "Exit settings" });
    await back.waitFor();
    // One way back: the settings page's own control, none in the frame's band above it.
    expect(await overlay.getByRole("button", { name: /^back$|^exit settings$/i }).count()).toBe(1);
    // Tab from the overlay's last control comes round to its first, never to the page body.
    await overlay.evaluate((el) => {
      const all = Array.from(el.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea")).filter((x) => x.getClientRects().length > 0);
      all[all.length - 1].focus();
    });
    await page.keyboard.press("Tab");
    expect(await back.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Shift+Tab");
    expect(await overlay.evaluate((el) => el.contains(document.activeElement) && document.activeElement !== el)).toBe(true);
    await back.click();
    await page.waitForURL(`${env.server.origin}/`);
  });

  test("focus is visible: the skip link, the session search and the rail's items", async () => {
    await env.standins.control("sidecar", "set", { coach_sessions: groupedSessions() });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task7-session-rail__item").first().waitFor();
    await page.keyboard.press("Tab");
    const skip = page.locator(".task3-skip-link");
    expect(await skip.evaluate((el) => el === document.activeElement)).toBe(true);
    const skipLook = await skip.evaluate((el) => {
      const style = getComputedStyle(el);
      return { top: el.getBoundingClientRect().top, background: style.backgroundColor, underline: style.textDecorationLine };
    });
    expect(skipLook).toEqual({ top: 8, background: "rgb(200, 61, 0)", underline: "none" });

    await page.getByRole("searchbox").focus();
    expect(await page.locator(".task7-session-rail__search").evaluate((el) => getComputedStyle(el).boxShadow)).not.toBe("none");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return { inRail: !!el.closest(".task7-session-rail__item"), outline: getComputedStyle(el).outlineStyle };
    });
    expect(ring).toEqual({ inRail: true, outline: "solid" });
  });

  test("the document's language follows the interface language", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/settings`);
    await page.getByLabel("English").check();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("en-US");
    await page.reload();
    await page.getByText("Interface language").first().waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en-US");
    await page.getByLabel("简体中文").check();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
  });

  test("while the product state is retried the coach shows the start screen, then the frame", async () => {
    await env.standins.control("runtime", "script", { method: "GET", path: "/api/product-state", status: 503, body: { detail: "starting" }, times: -1 });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    const reads = async () =>
      ((await env.standins.control("runtime", "requests")) as { requests: { path: string }[] }).requests.filter((r) => r.path === "/api/product-state").length;
    await expect.poll(reads).toBeGreaterThanOrEqual(2);
    expect(await page.locator(".task3-runtime-gate__status").textContent()).toBe("正在启动本地服务…");
    expect(await page.locator(".task3-app").count()).toBe(0);
    // The window can still be closed from it.
    expect(await page.getByRole("button", { name: "关闭", exact: true }).count()).toBe(1);
    await env.standins.control("runtime", "reset");
    await page.locator(".task3-app").waitFor({ timeout: 15000 });
    expect(await page.locator(".task3-runtime-gate").count()).toBe(0);
  });

  test("the onboarding page has window controls and a drag area", async () => {
    await env.standins.control("runtime", "set", { product_state: { availability: "available", onboarding_completed: false } });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/onboarding`);
    await page.locator(".task3-onboarding").waitFor();
    const band = (await page.locator(".mz-onboarding__topbar").boundingBox())!;
    await page.mouse.move(band.x + band.width / 2, band.y + band.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.getByRole("button", { name: "关闭", exact: true }).click();
    const commands = await page.evaluate(() => (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.map((c) => c.command));
    expect(commands).toEqual(expect.arrayContaining(["plugin:window|start_dragging", "plugin:window|close"]));
  });
});

describe("settings basics", () => {
  test("switching language and theme applies at once and survives a reload", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/settings`);
    await page.getByText("界面语言").first().waitFor();
    await page.getByLabel("English").check();
    await page.getByText("Interface language").first().waitFor();
    await page.getByLabel("Dark").check();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--background").trim())).toBe("#141413");

    await page.reload();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    await page.getByText("Interface language").first().waitFor();
    expect(await page.evaluate(() => [localStorage.getItem("mirelo-zandit.ui.locale"), localStorage.getItem("mirelo-zandit.ui.theme")])).toEqual(["en-US", "dark"]);

    await page.goto(`${env.server.origin}/`);
    await page.getByText("Training history").waitFor();
    const log = (await env.standins.control("runtime", "requests")) as { requests: { headers: Record<string, string> }[] };
    expect(log.requests.at(-1)?.headers["x-locale"]).toBe("en-US");
  });
});

/** The `enabled` values the page sent with each capture switch. */
function captureSwitches(page: import("playwright-core").Page): Promise<unknown[]> {
  return page.evaluate(() =>
    (window as unknown as { __MZ_FAKE__: { calls: { command: string; args: unknown }[] } }).__MZ_FAKE__.calls
      .filter((c) => c.command === "desktop_capture_coordinator_set_enabled")
      .map((c) => c.args),
  );
}

describe("start-up routing", () => {
  test("a user who has not finished onboarding is sent there, and the cached flag follows", async () => {
    await env.standins.control("runtime", "set", { product_state: { availability: "available", onboarding_completed: false } });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await page.waitForURL(`${env.server.origin}/onboarding`);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("mirelo-zandit.onboarding.completed"))).toBe("0");
    const calls = await page.evaluate(() => (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.map((c) => c.command));
    expect(calls).not.toContain("desktop_capture_coordinator_set_enabled");

    // Finishing onboarding updates the cached flag, so the coach opens instead of looping back.
    await page.getByRole("button", { name: "继续", exact: true }).click();
    await page.getByRole("checkbox").check();
    await page.getByRole("button", { name: "进入工作台" }).click();
    await page.waitForURL(`${env.server.origin}/`);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("mirelo-zandit.onboarding.completed"))).toBe("1");
    await page.locator(".task7-session-rail").waitFor();
    // Once by finishing onboarding, once on arriving at the coach (the automatic one yields to a stored "off").
    await expect.poll(() => captureSwitches(page)).toEqual([{ enabled: true }, { enabled: true, automatic: true }]);
  });

  test("the shell's own address /index.html is the coach: a runtime that knows nothing yet still gets capture on", async () => {
    await env.standins.control("runtime", "set", { product_state: {} });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/index.html`);
    await page.locator(".task3-coach-view").waitFor();
    await expect.poll(() => captureSwitches(page)).toEqual([{ enabled: true, automatic: true }]);
    const log = (await env.standins.control("runtime", "requests")) as { requests: { method: string; path: string }[] };
    expect(log.requests.filter((r) => r.path === "/api/product-state").length).toBeGreaterThanOrEqual(2);
  });
});

describe("window chrome", () => {
  test("the controls reach the shell and a maximized window squares the frame", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task3-app").waitFor();
    expect(await page.evaluate(() => document.documentElement.className)).toBe("mz-window-rounded");
    expect(await page.locator(".task3-app").evaluate((el) => getComputedStyle(el).borderTopLeftRadius)).toBe("14px");
    for (const name of ["最小化", "最大化或还原", "关闭"]) await page.getByRole("button", { name, exact: true }).click();
    const commands = await page.evaluate(() => (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.map((c) => c.command));
    expect(commands).toEqual(expect.arrayContaining(["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]));

    await page.evaluate(() => {
      const fake = (window as unknown as { __MZ_FAKE__: { maximized: boolean; emit: (e: string, p: unknown) => void } }).__MZ_FAKE__;
      fake.maximized = true;
      fake.emit("window://resized", { width: 1920, height: 1080 });
    });
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("mz-window-maximized"))).toBe(true);
    expect(await page.locator(".task3-app").evaluate((el) => getComputedStyle(el).borderTopLeftRadius)).toBe("0px");
  });
});

describe("update offer and release notice", () => {
  test("the offer comes 4 s after start-up and holds the release notice back until Later", async () => {
    const { page } = await env.open({ clock: true, bridge: { update: { version: "1.4.22" }, appVersion: "1.4.21" } });
    await page.goto(`${env.server.origin}/history`);
    await gateMounted(page);
    // React reveals the lazily loaded frame on a short timer of its own.
    await page.clock.runFor(1000);
    await page.locator(".task3-app").waitFor();
    // The frame's mount effects ask for the app version; the update timer starts in the same pass.
    // (The DOM can appear inside a runFor step while the effects run only after it, so the
    // frame's first paint is not the start.)
    const mountedAt = () =>
      page.evaluate(
        () =>
          (window as unknown as { __MZ_FAKE__: { calls: { command: string; at: number }[] } }).__MZ_FAKE__.calls.find((c) => c.command === "plugin:app|version")
            ?.at ?? null,
      );
    await expect.poll(mountedAt).not.toBeNull();
    const [now, frameAt] = [await page.evaluate(() => Date.now()), (await mountedAt()) as number];
    await page.clock.runFor(frameAt + 3900 - now);
    expect(await page.locator(".task3-update-prompt").count()).toBe(0);
    expect(await page.locator(".task3-release-notice").count()).toBe(1);
    await page.clock.runFor(200);
    // The notice steps aside while the offer is shown.
    await page.getByText("发现新版本 1.4.22").waitFor();
    expect(await page.locator(".task3-release-notice").count()).toBe(0);
    await page.getByRole("button", { name: "稍后" }).click();
    await page.getByText("已更新到 1.4.21").waitFor();
    await page.getByRole("button", { name: "知道了" }).click();
    expect(await page.locator(".task3-release-notice").count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("releaseNotice.lastSeenVersion"))).toBe("1.4.21");
  });
});

describe("frontend log", () => {
  test("an unhandled rejection becomes one line for the shell", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/history`);
    await page.locator(".task3-app").waitFor();
    await page.evaluate(() => {
      void Promise.reject(new Error("lost promise\nsecond line"));
    });
    await expect
      .poll(() =>
        page.evaluate(() =>
          (window as unknown as { __MZ_FAKE__: { calls: { command: string; args: { entry?: string } }[] } }).__MZ_FAKE__.calls
            .filter((c) => c.command === "desktop_append_frontend_log")
            .map((c) => c.args.entry ?? ""),
        ),
      )
      .toEqual([expect.stringMatching(/^\d+ \[unhandledrejection\] Error: lost promise second line/)]);
  });
});
