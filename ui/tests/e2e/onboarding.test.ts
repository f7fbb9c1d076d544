import { describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { cspViolations } from "../support/browser";
import { shootBothThemes } from "../support/screenshots";
import { CAPTURE_STATUS_UP } from "../support/answers";
import { holdAnswers, slowAnswers } from "../support/slowAnswers";
import { sidecarRequests } from "../support/coach";

const env = useEnvironment();

type Logged = { requests: { method: string; path: string; body: unknown }[] };
type Call = { command: string; args: Record<string, unknown> };

async function firstRun(runtime: Record<string, unknown> = {}, sidecar: Record<string, unknown> = {}) {
  for (const [role, url, body] of [
    ["runtime", env.standins.runtimeUrl, runtime],
    ["sidecar", env.standins.sidecarUrl, sidecar],
  ] as const) {
    const response = await fetch(`${url}/__scene/onboarding/first_run`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
      body: JSON.stringify(body),
    });
    expect(response.status, role).toBe(200);
  }
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as { __MZ_FAKE__: { calls: Call[] } }).__MZ_FAKE__.calls) as Promise<Call[]>;

async function openOnboarding(locale = "en-US", prepare?: (page: Page) => Promise<unknown>) {
  const probe = await env.open({ locale });
  await prepare?.(probe.page);
  await probe.page.goto(`${env.server.origin}/`);
  await probe.page.waitForURL(`${env.server.origin}/onboarding`);
  await probe.page.getByRole("button", { name: "Provider", exact: true }).waitFor();
  return probe;
}

/** Opens the menu of a field (by its label) and chooses an option. */
async function pick(page: Page, field: string, option: string) {
  await page.getByRole("button", { name: field, exact: true }).click();
  await page.getByRole("option", { name: option }).click();
}

/** Step 1 with a built-in provider and an API key, up to the passed test. */
async function connectAnthropic(page: Page) {
  await pick(page, "Provider", "Anthropic API Key");
  await page.getByLabel("API key").fill("sk-ant-standin-1234");
  await pick(page, "Model", "Claude Sonnet 5");
  await page.getByRole("button", { name: "Test connection" }).click();
  await page.getByText("Connected · Claude Sonnet 5").waitFor();
}

async function setCapture(patch: Record<string, unknown>) {
  await env.standins.control("runtime", "set", { capture_status: { ...CAPTURE_STATUS_UP, ...patch } });
}

const TEXTS = {
  "en-US": {
    key: "API key",
    test: "Test connection",
    passed: "Connected · Claude Sonnet 5",
    next: "Continue",
    optIn: "Enable auto capture",
    composer: "Message Coach",
  },
  "zh-CN": { key: "API Key", test: "测试连接", passed: "已连接 · Claude Sonnet 5", next: "继续", optIn: "开启自动录制", composer: "给教练发消息" },
};

/** Both steps in the page's language, up to an enabled finish button, which is returned. */
async function walkToFinish(page: Page, locale: keyof typeof TEXTS) {
  const texts = TEXTS[locale];
  const menus = page.locator(".mz-onboarding__menu-button");
  await menus.nth(0).click();
  await page.getByRole("option", { name: /^Anthropic/ }).click();
  await page.getByLabel(texts.key).fill("sk-ant-standin-1234");
  await menus.nth(1).click();
  await page.getByRole("option", { name: "Claude Sonnet 5" }).click();
  await page.getByRole("button", { name: texts.test }).click();
  await page.getByText(texts.passed).waitFor();
  await page.getByRole("button", { name: texts.next }).click();
  await page.getByLabel(texts.optIn).check();
  await setCapture({ capture_enabled: true });
  // Its name turns to "Saving" while it works.
  const finish = page.locator(".mz-onboarding__actions .mz-button").last();
  await expect.poll(() => finish.isEnabled()).toBe(true);
  return finish;
}

const focusedIs = (locator: Locator) => locator.evaluate((el) => el === document.activeElement);

describe("onboarding", () => {
  test("the provider menu follows the menu-button keys: arrows move, Enter chooses, Escape gives focus back", async () => {
    await firstRun();
    const { page } = await openOnboarding();
    const button = page.getByRole("button", { name: "Provider", exact: true });
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.textContent?.trim() ?? "");
    const focusedRole = () => page.evaluate(() => document.activeElement?.getAttribute("role") ?? document.activeElement?.tagName ?? "");
    // The catalogue comes after the page: until it does, the menu holds only the custom service.
    await button.click();
    await page.getByRole("option", { name: /^Device Cloud/ }).waitFor();
    await page.keyboard.press("Escape");
    await button.focus();
    await page.keyboard.press("ArrowDown");
    await page.getByRole("listbox").waitFor();
    expect(await focusedRole()).toBe("option");
    const first = await focused();
    await page.keyboard.press("ArrowDown");
    const second = await focused();
    expect(second).not.toBe(first);
    await page.keyboard.press("ArrowUp");
    expect(await focused()).toBe(first);
    await page.keyboard.press("ArrowUp"); // wraps to the last option
    expect(await focused()).toMatch(/^Custom Provider/);
    await page.keyboard.press("Escape");
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe(await button.getAttribute("id"));

    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe(await button.getAttribute("id"));
    // The chosen option is the second one (its text is the name, then its hint).
    const chosen = (await button.textContent()) ?? "";
    expect(chosen).not.toBe("");
    expect(second.startsWith(chosen)).toBe(true);
  });

  test("a saved custom service reopens with its address and its model", async () => {
    await firstRun();
    await env.standins.control("sidecar", "set", {
      profiles: [
        {
          id: 2,
          name: "Local LLM",
          kind: "custom_openai_compatible",
          provider_id: null,
          base_url: "http://127.0.0.1:8080/v1",
          model_id: "local-llama-70b",
          reasoning_effort: null,
          context_window: 32768,
          max_tokens: 4096,
          is_default: true,
          configured: true,
          credential_configured: true,
          has_api_key: true,
          status: "ready",
          discovered_models: [],
        },
      ],
      provider_status: { status: "ready", profile_id: 2 },
    });
    const { page } = await openOnboarding();
    await page.getByText("Connected · saved Provider").waitFor();
    expect(await page.getByLabel("Base URL").inputValue()).toBe("http://127.0.0.1:8080/v1");
    expect(await page.getByLabel("Model ID").inputValue()).toBe("local-llama-70b");
  });

  test("a first-run user walks provider → capture → done, and a reload lands on the coach", async () => {
    await firstRun();
    const probe = await openOnboarding();
    const { page } = probe;
    // Its own top bar: the product name and working window controls.
    await page.locator(".mz-onboarding__topbar").getByText("Mirelo Zandit").waitFor();
    await page.getByRole("button", { name: "Minimize" }).click();
    expect((await calls(page)).some((c) => c.command === "plugin:window|minimize")).toBe(true);
    expect(await page.getByRole("list", { name: "Step 1 of 2" }).count()).toBe(1);

    await connectAnthropic(page);
    expect(await page.getByLabel("API key").getAttribute("type")).toBe("password");
    expect(await page.getByRole("button", { name: "Provider", exact: true }).textContent()).toBe("Anthropic");
    expect(await page.getByRole("button", { name: "Provider", exact: true }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Continue" }).click();

    await page.getByText("Evidence is organized automatically after training").waitFor();
    await page.getByText("Off", { exact: true }).waitFor();
    expect(await page.getByText("Connected · Claude Sonnet 5").count()).toBe(0);
    const enter = page.getByRole("button", { name: "Enter the workspace" });
    expect(await enter.isDisabled()).toBe(true);
    await page.getByLabel("Enable auto capture").check();
    // The shell's switch reaches the local runtime, which then reports capture on.
    await setCapture({ capture_enabled: true });
    await enter.click();
    await page.waitForURL(`${env.server.origin}/`);
    expect(await page.evaluate(() => localStorage.getItem("mirelo-zandit.onboarding.completed"))).toBe("1");
    // What the user needs next is the composer: focus is in its text field, not on the page. The coach
    // lands on its home, then opens the last conversation: the composer and its focus stay.
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const name = el?.getAttribute("aria-label") ?? el?.textContent?.trim();
        return `${el?.tagName}:${name}:${el?.closest(".task6-composer")?.getAttribute("data-placement") ?? "-"}`;
      });
    await page.locator('.task6-composer[data-placement="footer"]').waitFor();
    await expect.poll(focused, { timeout: 15_000 }).toBe("TEXTAREA:Message Coach:footer");
    await page.keyboard.type("Hi");
    expect(await page.getByLabel("Message Coach").inputValue()).toBe("Hi");
    // The focus request is spent: a new chat leaves the focus where the user put it.
    await page.locator(".task7-session-rail__new").click();
    await page.locator('.task6-composer[data-placement="home"]').waitFor();
    expect(await focused()).toBe("BUTTON:New chat:-");

    const switched = (await calls(page)).filter((c) => c.command === "desktop_capture_coordinator_set_enabled");
    expect(switched[0]?.args).toEqual({ enabled: true });
    const runtime = (await env.standins.control("runtime", "requests")) as Logged;
    expect(runtime.requests.filter((r) => r.method === "POST" && r.path.startsWith("/api/")).map((r) => [r.path, r.body])).toEqual([
      ["/api/product-state/onboarding", { completed: true, completion_kind: "connected" }],
    ]);
    const sidecar = (await env.standins.control("sidecar", "requests")) as Logged;
    const created = sidecar.requests.filter((r) => r.method === "POST" && r.path === "/v1/provider-profiles").map((r) => r.body);
    expect(created).toEqual([
      { name: "Anthropic", kind: "builtin", provider_id: "anthropic", model_id: "claude-sonnet-5", is_default: true, api_key: "sk-ant-standin-1234" },
    ]);

    await page.reload();
    await page.locator(".task3-coach-topbar").waitFor();
    expect(new URL(page.url()).pathname).toBe("/");
    expect(await cspViolations(probe)).toEqual([]);
    expect(probe.errors).toEqual([]);
  });

  // Companions that answer slowly (every answer held 0.4 s): between the press and the coach's composer
  // lie the save, the start screen and the coach's first reads, while the user types at once.
  test.each([
    ["en-US", "pointer"],
    ["zh-CN", "Enter"],
  ] as const)("%s, finished by %s: what is typed at once lands whole in the composer", async (locale, gesture) => {
    await firstRun();
    const { page } = await openOnboarding(locale);
    const finish = await walkToFinish(page, locale);
    await slowAnswers(page, env.standins, 400);
    if (gesture === "pointer") await finish.click();
    else {
      await finish.focus();
      await page.keyboard.press("Enter");
    }
    await page.keyboard.type("hello world");
    await page.locator('.task6-conversation[data-loaded="1"] .task6-composer[data-placement="footer"]').waitFor();
    const box = page.getByRole("textbox", { name: TEXTS[locale].composer });
    await expect.poll(() => box.inputValue()).toBe("hello world");
    expect(await focusedIs(box)).toBe(true);
    // The caret is after the text: the next key goes on the end.
    await page.keyboard.type("!");
    expect(await box.inputValue()).toBe("hello world!");
  });

  // The conversation the coach opens after landing (the new user's primary one) holds a draft: the draft
  // comes first and what the user types goes after it.
  const DRAFT = () => localStorage.setItem("mirelo-zandit.coach-draft.session.1", JSON.stringify({ v: 2, text: "Draft: ", quotes: [] }));

  test("a composer that first shows holding the conversation's draft has its caret after it", async () => {
    await firstRun();
    const { page } = await openOnboarding();
    const finish = await walkToFinish(page, "en-US");
    await page.evaluate(DRAFT);
    await slowAnswers(page, env.standins, 400);
    await finish.click();
    const box = page.getByRole("textbox", { name: "Message Coach" });
    await expect.poll(() => focusedIs(box).catch(() => false)).toBe(true);
    expect(await box.inputValue()).toBe("Draft: ");
    await page.keyboard.type("hello");
    expect(await box.inputValue()).toBe("Draft: hello");
  });

  test("a conversation found while the user types in the home takes what they typed, after its draft", async () => {
    await firstRun();
    let listDone = () => {};
    const { page } = await openOnboarding("en-US", async (page) => {
      listDone = await holdAnswers(page, env.standins, /^\/v1\/sessions$/);
    });
    const finish = await walkToFinish(page, "en-US");
    await page.evaluate(DRAFT);
    await slowAnswers(page, env.standins, 400);
    await finish.click();
    await page.keyboard.type("hello");
    const box = page.getByRole("textbox", { name: "Message Coach" });
    await expect.poll(() => focusedIs(box).catch(() => false)).toBe(true);
    await page.keyboard.type(" world");
    expect(await box.inputValue()).toBe("hello world");
    // The list names the conversation to open.
    listDone();
    await page.locator('.task6-conversation[data-loaded="1"] .task6-composer[data-placement="footer"]').waitFor();
    await expect.poll(() => box.inputValue()).toBe("Draft: hello world");
    await page.keyboard.type("!");
    expect(await box.inputValue()).toBe("Draft: hello world!");
  });

  test("a finish that fails keeps the focus on its button: Space and Enter retry, and keys typed meanwhile are dropped", async () => {
    await firstRun();
    const { page } = await openOnboarding();
    const finish = await walkToFinish(page, "en-US");
    await env.standins.control("runtime", "script", {
      method: "POST",
      path: "/api/product-state/onboarding",
      status: 500,
      body: { error: { code: "internal", message: "boom" } },
      times: 2,
    });
    await slowAnswers(page, env.standins, 400);
    const failed = page.getByText("The settings didn't save completely; auto capture wasn't marked as enabled. Please try again.");
    await finish.focus();
    for (const key of ["Enter", "Space"]) {
      await page.keyboard.press(key);
      // Busy, and still the focused control, while it saves.
      await expect.poll(() => finish.getAttribute("aria-busy")).toBe("true");
      expect(await finish.getAttribute("aria-disabled")).toBe("true");
      await page.keyboard.type("xyz");
      await failed.waitFor();
      await expect.poll(() => finish.getAttribute("aria-busy")).toBe(null);
      expect(await focusedIs(finish)).toBe(true);
    }
    await page.keyboard.press("Enter");
    await page.waitForURL(`${env.server.origin}/`);
    const box = page.getByRole("textbox", { name: "Message Coach" });
    await expect.poll(() => focusedIs(box)).toBe(true);
    await page.keyboard.type("hi");
    expect(await box.inputValue()).toBe("hi");
    const runtime = (await env.standins.control("runtime", "requests")) as Logged;
    expect(runtime.requests.filter((r) => r.path === "/api/product-state/onboarding").length).toBe(3);
  });

  test("focus goes where the user goes next: Continue after a passed test, the capture switch after Continue, Continue after Back", async () => {
    await firstRun();
    const { page } = await openOnboarding();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement!;
        return `${el.tagName}:${(el.closest("label, button") ?? el).textContent!.trim().slice(0, 19)}`;
      });
    await pick(page, "Provider", "Anthropic API Key");
    await page.getByLabel("API key").fill("sk-ant-standin-1234");
    await pick(page, "Model", "Claude Sonnet 5");
    await page.getByRole("button", { name: "Test connection" }).focus();
    await page.keyboard.press("Enter");
    await page.getByText("Connected · Claude Sonnet 5").waitFor();
    await expect.poll(focused).toBe("BUTTON:Continue");
    await page.keyboard.press("Enter");
    await page.getByText("Evidence is organized automatically after training").waitFor();
    await expect.poll(focused).toBe("INPUT:Enable auto capture");
    await page.keyboard.press("Space");
    expect(await page.getByLabel("Enable auto capture").isChecked()).toBe(true);
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("BUTTON:Back");
    await page.keyboard.press("Enter");
    await expect.poll(focused).toBe("BUTTON:Continue");
  });

  test("a failed test's message reads in its own direction, and focus comes back to Test connection", async () => {
    await firstRun();
    const refusal = "המפתח נדחה על ידי הספק";
    await env.standins.control("sidecar", "script", {
      method: "POST",
      path_regex: "^/v1/provider-profiles/\\d+/test$",
      status: 200,
      body: { status: "connection_failed", message: refusal },
    });
    const { page } = await openOnboarding();
    await pick(page, "Provider", "Anthropic API Key");
    await page.getByLabel("API key").fill("sk-ant-standin-1234");
    await pick(page, "Model", "Claude Sonnet 5");
    const test = page.getByRole("button", { name: "Test connection" });
    await test.focus();
    await page.keyboard.press("Enter");
    const status = page.locator(".mz-onboarding__status");
    await status.getByText(refusal).waitFor();
    expect(await status.evaluate((el) => getComputedStyle(el).direction)).toBe("rtl");
    await expect.poll(() => test.evaluate((el) => el === document.activeElement)).toBe(true);
  });

  test("finishing while capture is not ready says so and stays on step 2", async () => {
    await firstRun({ raw_input_permission: "denied" });
    const { page } = await openOnboarding();
    await connectAnthropic(page);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Denied", { exact: true }).waitFor();
    await page.getByLabel("Enable auto capture").check();
    await setCapture({ capture_enabled: true, raw_input_permission: "denied" });
    await page.getByRole("button", { name: "Enter the workspace" }).click();
    await page.getByText("The settings didn't save completely; auto capture wasn't marked as enabled. Please try again.").waitFor();
    expect(new URL(page.url()).pathname).toBe("/onboarding");
    const runtime = (await env.standins.control("runtime", "requests")) as Logged;
    expect(runtime.requests.filter((r) => r.path === "/api/product-state/onboarding")).toEqual([]);
    expect(await page.getByRole("button", { name: "Enter the workspace" }).isDisabled()).toBe(false);
  });

  test.each([
    ["completes", "succeeded", "Connected · DC Large"],
    ["is denied", "denied", "Provider authorization didn't finish. You can try again."],
  ])("an OAuth device authorisation that %s", async (_name, outcome, shown) => {
    await firstRun({}, { oauth_outcome: outcome });
    const { page } = await openOnboarding();
    await pick(page, "Provider", "Device Cloud OAuth / device code");
    await pick(page, "Model", "DC Large");
    await page.getByRole("button", { name: "Test connection" }).click();
    await page.getByText("DC-7731").waitFor();
    await page.getByRole("link", { name: "Verify" }).click();
    await expect
      .poll(async () => (await calls(page)).filter((c) => c.command === "plugin:opener|open_url").map((c) => c.args.url))
      .toEqual(["https://device-cloud.invalid/activate"]);
    await page.getByText(shown).waitFor();
    const sidecar = (await env.standins.control("sidecar", "requests")) as Logged;
    const reads = sidecar.requests.filter((r) => r.method === "GET" && r.path.startsWith("/v1/auth/operations/"));
    expect(reads.length).toBe(2);
    if (outcome === "denied") {
      await page.getByText("The device request was denied.").waitFor();
      expect(await page.getByRole("button", { name: "Test connection" }).isDisabled()).toBe(false);
      expect(sidecar.requests.some((r) => r.path.endsWith("/auth/take-result"))).toBe(false);
    } else {
      expect(sidecar.requests.filter((r) => r.path.endsWith("/auth/take-result")).map((r) => r.body)).toEqual([{ operation_id: reads[0].path.split("/").pop() }]);
      await page.getByRole("button", { name: "Continue" }).waitFor();
    }
  });

  test("the hosted service signs in through the browser and a sign-in link", async () => {
    await firstRun();
    const { page } = await openOnboarding();
    await pick(page, "Provider", "Mirelo Zandit (recommended) Sign in to use it; no API key needed");
    await page.getByText("Finish signing in in your browser").waitFor();
    await expect
      .poll(async () => (await calls(page)).filter((c) => c.command === "plugin:opener|open_url").map((c) => c.args.url))
      .toEqual(["https://account.mirelozandit.invalid/login?device=standin"]);
    await page.evaluate(() =>
      (window as unknown as { __MZ_FAKE__: { emit: (e: string, p: unknown) => void } }).__MZ_FAKE__.emit("deep-link://new-url", [
        "mirelozandit://auth?scene=login&ticket=t-1&dc=dc-1",
      ]),
    );
    await page.getByText("Mirelo Zandit hosted service connected").waitFor();
    const sidecar = (await env.standins.control("sidecar", "requests")) as Logged;
    expect(sidecar.requests.filter((r) => r.path === "/v1/provider-profiles/member/exchange").map((r) => r.body)).toEqual([{ ticket: "t-1", dc: "dc-1" }]);
    await page.getByRole("button", { name: "Continue →" }).click();
    await page.getByText("Evidence is organized automatically after training").waitFor();
    await page.getByLabel("Enable auto capture").check();
    expect(await page.getByRole("button", { name: "Enter the workspace" }).isDisabled()).toBe(false);
  });

  test.each(["en-US", "zh-CN"])("each step looks right in %s", async (locale) => {
    await firstRun({}, { oauth_outcome: "succeeded" });
    const { page } = await openOnboarding(locale);
    const en = locale === "en-US";
    await shootBothThemes(page, "onboarding", `1-provider-${locale}`);
    await page.locator(".mz-onboarding__menu-button").first().click();
    await shootBothThemes(page, "onboarding", `1-provider-menu-${locale}`);
    await page.getByRole("option", { name: /Device Cloud/ }).click();
    await page.locator(".mz-onboarding__menu-button").nth(1).click();
    await page.getByRole("option", { name: "DC Large" }).click();
    await page.getByRole("button", { name: en ? "Test connection" : "测试连接" }).click();
    await page.getByText("DC-7731").waitFor();
    await shootBothThemes(page, "onboarding", `1-authorizing-${locale}`);
    await page.getByRole("button", { name: en ? "Continue" : "继续" }).waitFor();
    await shootBothThemes(page, "onboarding", `1-connected-${locale}`);
    await page.getByRole("button", { name: en ? "Continue" : "继续" }).click();
    await page.locator(".mz-onboarding__facts").waitFor();
    await page.getByRole("checkbox").check();
    await shootBothThemes(page, "onboarding", `2-capture-${locale}`);
    await page.getByRole("button", { name: en ? "Back" : "返回" }).click();
    await page.locator(".mz-onboarding__menu-button").first().waitFor();
    await page.evaluate(() => undefined);
    const relay = await openOnboarding(locale);
    await relay.page.locator(".mz-onboarding__menu-button").first().click();
    await relay.page.getByRole("option", { name: /Mirelo Zandit/ }).click();
    await relay.page.locator(".mz-onboarding__member").waitFor();
    await shootBothThemes(relay.page, "onboarding", `1-member-waiting-${locale}`);
  });
});
