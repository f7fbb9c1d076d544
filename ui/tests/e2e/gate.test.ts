import { describe, expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";
import { cspViolations, gateMounted } from "../support/browser";

const env = useEnvironment();

async function connectionCalls(page: import("playwright-core").Page): Promise<number> {
  return page.evaluate(
    () =>
      (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.filter((c) => c.command === "desktop_runtime_connection").length,
  );
}

describe("runtime gate", () => {
  test("keeps the start screen while the services start, shows the slow hint after 15 s, then the frame", async () => {
    const probe = await env.open({ clock: true, bridge: { startingForMs: 20000 } });
    const { page } = probe;
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task3-runtime-gate__status").waitFor();
    expect(await page.locator(".task3-runtime-gate__status").textContent()).toBe("正在启动本地服务…");
    await gateMounted(page);
    const calls0 = await page.evaluate(() => (window as unknown as { __MZ_FAKE__: { calls: { command: string; at: number }[] } }).__MZ_FAKE__.calls);
    expect(calls0[0].command).toBe("plugin:window|show");
    expect(calls0.map((c) => c.command)).toContain("plugin:window|set_focus");

    // The page clock stands still until runFor, so the gate's timers count from its mount.
    expect(await page.evaluate(() => Date.now())).toBe(calls0[0].at);
    await page.clock.runFor(14500);
    expect(await page.locator(".task3-runtime-gate__hint").count()).toBe(0);
    await page.clock.runFor(1000);
    await expect.poll(() => page.locator(".task3-runtime-gate__hint").count()).toBe(1);
    expect(await page.locator(".task3-app").count()).toBe(0);
    const calls = await connectionCalls(page);
    expect(calls).toBeGreaterThanOrEqual(14);
    expect(calls).toBeLessThanOrEqual(17);

    await page.clock.runFor(5000);
    await page.locator(".task3-app").waitFor();
    expect(await connectionCalls(page)).toBeLessThanOrEqual(23);
    expect(await page.locator(".task3-runtime-gate").count()).toBe(0);
    expect(await cspViolations(probe)).toEqual([]);
  });

  test("a failed start shows the failure screen; a cancelled export leaves no message", async () => {
    const { page } = await env.open({ bridge: { failed: true, saveDialogPath: null } });
    await page.goto(`${env.server.origin}/`);
    await page.getByText("本地服务未能启动").waitFor();
    const button = page.getByRole("button", { name: "导出诊断包" });
    await button.click();
    await expect
      .poll(() =>
        page.evaluate(() =>
          (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.some((c) => c.command === "plugin:dialog|save"),
        ),
      )
      .toBe(true);
    expect(await page.locator(".task3-runtime-gate__export-message").count()).toBe(0);
    const exported = await page.evaluate(() =>
      (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.some((c) => c.command === "desktop_export_capture_diagnostics"),
    );
    expect(exported).toBe(false);
  });

  test("an export that is written, or that fails, says so", async () => {
    const written = await env.open({ bridge: { failed: true, saveDialogPath: "/tmp/diag.json" } });
    await written.page.goto(`${env.server.origin}/`);
    await written.page.getByRole("button", { name: "导出诊断包" }).click();
    await written.page.getByText("诊断包已保存，请发送给我们。").waitFor();

    const failing = await env.open({ bridge: { failed: true, saveDialogPath: "/tmp/diag.json", exportError: "diag.write_failed" } });
    await failing.page.goto(`${env.server.origin}/`);
    await failing.page.getByRole("button", { name: "导出诊断包" }).click();
    await failing.page.getByText("诊断包导出失败，请截图此界面并联系支持。").waitFor();
  });
});

describe("routes", () => {
  test("/tasks and /analysis land on /history with the redirected entry replaced", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task3-app").waitFor();
    for (const from of ["/tasks", "/analysis"]) {
      await page.goto(`${env.server.origin}${from}`);
      await page.waitForURL(`${env.server.origin}/history`);
      await page.locator('[data-page="history"]').waitFor();
    }
    await page.goBack();
    await page.waitForURL(`${env.server.origin}/history`);
    await page.goBack();
    await page.waitForURL(`${env.server.origin}/`);
  });

  test("an unknown path shows the fixed-English not-found screen inside the frame", async () => {
    const { page } = await env.open();
    await page.goto(`${env.server.origin}/no/such/route`);
    await page.getByText("Page not found").waitFor();
    await page.getByText("This route is unavailable.").waitFor();
    await page.getByRole("link", { name: "Return to workspace" }).click();
    await page.waitForURL(`${env.server.origin}/`);
    expect(await page.locator(".task7-session-rail").count()).toBe(1);
  });

  test("no route breaks the content-security policy or hydration", async () => {
    const routes = ["/", "/s?sessionId=2", "/history", "/settings", "/onboarding", "/account", "/analysis", "/tasks", "/404", "/nope"];
    const probe = await env.open();
    for (const route of routes) {
      await probe.page.goto(`${env.server.origin}${route}`);
      await probe.page.locator(".task3-app, .task3-onboarding").first().waitFor();
      expect(await cspViolations(probe), route).toEqual([]);
      expect(probe.errors, route).toEqual([]);
    }
  });

  test("the policy is enforced: unlisted inline scripts and data: images are refused", async () => {
    const probe = await env.open();
    await probe.page.goto(`${env.server.origin}/`);
    await probe.page.locator(".task3-app").waitFor();
    const ran = await probe.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__injected = true";
      document.head.appendChild(script);
      return (window as unknown as { __injected?: boolean }).__injected === true;
    });
    expect(ran).toBe(false);
    await probe.page.evaluate(() => {
      const img = document.createElement("img");
      img.src = "data:image/png;base64,iVBORw0KGgo=";
      document.body.appendChild(img);
    });
    await expect.poll(async () => (await cspViolations(probe)).some((v) => v.includes("img-src"))).toBe(true);
  });
});
