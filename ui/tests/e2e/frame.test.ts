import { describe, expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";

const env = useEnvironment();

function localIso(date: Date): string {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

function session(id: number, title: string, at: Date, preview: string | null = null, kind = "conversation") {
  return {
    id, kind, title, summary: null, last_message_preview: preview, created_at: localIso(at), updated_at: localIso(at),
    status: "active", archived: false, deleted_at: null, title_pending: false,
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

    const groups = await rail.locator(".task7-session-rail__group").evaluateAll((els) =>
      els.map((el) => [el.getAttribute("data-group"), el.querySelectorAll(".task7-session-rail__item").length]),
    );
    expect(groups).toEqual([["today", 2], ["yesterday", 1], ["week", 1], ["older", 1]]);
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

describe("settings basics", () => {
  test("switching language and theme applies at once and survives a reload", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/settings`);
    await page.getByText("界面语言").first().waitFor();
    await page.getByLabel("English").check();
    await page.getByText("Interface language").first().waitFor();
    await page.getByLabel("Dark").check();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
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
    expect(await page.evaluate(() => localStorage.getItem("mirelo-zandit.onboarding.completed"))).toBe("0");
    const calls = await page.evaluate(() => (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.map((c) => c.command));
    expect(calls).not.toContain("desktop_capture_coordinator_set_enabled");

    // Finishing onboarding updates the cached flag, so the coach opens instead of looping back.
    await page.getByRole("button").first().click();
    await page.waitForURL(`${env.server.origin}/`);
    expect(await page.evaluate(() => localStorage.getItem("mirelo-zandit.onboarding.completed"))).toBe("1");
    await page.locator(".task7-session-rail").waitFor();
    await expect.poll(() => captureSwitches(page)).toEqual([{ enabled: true }]);
  });

  test("the shell's own address /index.html is the coach: a runtime that knows nothing yet still gets capture on", async () => {
    await env.standins.control("runtime", "set", { product_state: {} });
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/index.html`);
    await page.locator(".task3-coach-view").waitFor();
    await expect.poll(() => captureSwitches(page)).toEqual([{ enabled: true }]);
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
    await page.addInitScript(() => {
      new MutationObserver((_m, observer) => {
        if (!document.querySelector(".task3-app")) return;
        (window as unknown as { __frameAt: number }).__frameAt = Date.now();
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${env.server.origin}/history`);
    // React reveals the lazily loaded frame on a short timer of its own.
    await page.clock.runFor(1000);
    await page.locator(".task3-app").waitFor();
    const [now, frameAt] = await page.evaluate(() => [Date.now(), (window as unknown as { __frameAt: number }).__frameAt]);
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
