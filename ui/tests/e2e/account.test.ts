import { describe, expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";

const env = useEnvironment();
const SIGNED_IN = { ok: true, logged_in: true, me: { member: true, user: { email: "player@example.com" }, pools: {} } };

function records(n: number) {
  return Array.from({ length: n }, (_, i) => ({
    timestamp: new Date(Date.now() - i * 60_000).toISOString(),
    session_id: 1,
    session_title: i === 0 ? null : `Review ${i}`,
    model: i === 0 ? null : "gpt-5.1",
    usage: i === 0 ? { input: 1234567.8 } : { input: 100, output: 20, cache_read: 30 },
  }));
}

async function openAccount(locale = "en-US") {
  const { page } = await env.open({ locale });
  await page.addInitScript((l) => {
    localStorage.setItem("mirelo-zandit.ui.locale", l);
    localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  }, locale);
  await page.goto(`${env.server.origin}/account`);
  return page;
}

describe("account page", () => {
  test("this month's usage: chips, the cache-hit rate, five rows until expanded", async () => {
    await env.standins.control("sidecar", "set", {
      member: SIGNED_IN,
      usage: { month: { key: "2026-12", count: 6, input_tokens: 1200, output_tokens: 3400.9, cache_read_tokens: 300 }, records: records(6) },
    });
    const page = await openAccount();
    const card = page.locator('[data-role="usage-card"]');
    await card.waitFor();
    expect(await card.locator(".account-chip").allTextContents()).toEqual(["1,200 input", "3,400 output", "20% cache hit"]);
    expect(await card.locator(".account-record").count()).toBe(5);
    const first = card.locator(".account-record").first();
    expect(await first.locator(".account-record__title").textContent()).toBe("New chat");
    expect(await first.locator(".account-record__model").textContent()).toBe("—");
    expect(await first.locator(".account-record__tokens").textContent()).toBe("in 1,234,567 · out 0 · cache 0");
    expect(await first.locator(".account-record__time").textContent()).toMatch(/^Today \d\d:\d\d$/);
    await card.getByRole("button", { name: "Show more" }).click();
    expect(await card.locator(".account-record").count()).toBe(6);
    await card.getByRole("button", { name: "Show less" }).waitFor();
    expect(await page.locator('[data-role="account-email"]').textContent()).toBe("player@example.com");

    const [asked] = ((await env.standins.control("sidecar", "requests")) as { requests: { path: string }[] }).requests.filter((r) =>
      r.path.startsWith("/v1/usage/records"),
    );
    expect(asked.path).toBe("/v1/usage/records?limit=50");
  });

  test("a month without cache reads shows 0%; Chinese keeps the comma grouping", async () => {
    await env.standins.control("sidecar", "set", {
      member: SIGNED_IN,
      usage: { month: { key: "2026-12", count: 0, input_tokens: 12000, output_tokens: 0, cache_read_tokens: 0 }, records: [] },
    });
    const page = await openAccount("zh-CN");
    const card = page.locator('[data-role="usage-card"]');
    await card.getByText("缓存命中 0%").waitFor();
    await card.getByText("输入 12,000").waitFor();
    await card.getByText("本月还没有用量").waitFor();
    expect(await card.locator(".account-card__head .account-muted").textContent()).toBe("0 次调用 · 12月");
  });

  test("signing out goes to the coach; a failed sign-out stays with a warning", async () => {
    await env.standins.control("sidecar", "set", { member: SIGNED_IN });
    await env.standins.control("sidecar", "script", {
      method: "POST",
      path: "/v1/provider-profiles/member/logout",
      status: 503,
      body: { detail: "down" },
      times: 1,
    });
    const page = await openAccount();
    const signOut = page.getByRole("button", { name: "Sign out" });
    await signOut.click();
    await page.getByText("Sign-out didn't complete. Please try again later.").waitFor();
    expect(await page.evaluate(() => location.pathname)).toBe("/account");
    await signOut.click();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/");
  });

  test("without an account the page points to settings", async () => {
    const page = await openAccount();
    await page.getByRole("button", { name: "Open settings" }).click();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/settings");
  });
});
