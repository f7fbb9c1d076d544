import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";

const env = useEnvironment();

type Logged = { requests: { method: string; path: string; body: Record<string, unknown> }[] };

async function openWizard(page: Page) {
  await page.addInitScript(() => localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21"));
  await page.goto(`${env.server.origin}/settings#llm-provider`);
  await page.getByRole("button", { name: "+ Add a service" }).click();
  const dialog = page.getByRole("dialog", { name: "Add Provider · step 1/2" });
  await dialog.waitFor();
  return dialog;
}

async function customStep(page: Page, baseUrl: string, key: string) {
  const dialog = await openWizard(page);
  await dialog.getByRole("radio", { name: "Custom OpenAI-compatible" }).check();
  await dialog.getByRole("button", { name: "Next" }).click();
  const step2 = page.getByRole("dialog", { name: "Add Provider · step 2/2" });
  await step2.getByLabel("Base URL").fill(baseUrl);
  await step2.getByLabel("API key").fill(key);
  return step2;
}

const sidecarPosts = async (path: string) =>
  ((await env.standins.control("sidecar", "requests")) as Logged).requests.filter((r) => r.method === "POST" && r.path === path).map((r) => r.body);

describe("add-service wizard", () => {
  test("a custom endpoint: test, discovered protocol and models, then the profile is created", async () => {
    const { page } = await env.open({ locale: "en-US" });
    const step2 = await customStep(page, " https://anthropic-proxy.test/v1/ ", "sk-custom-12345");
    expect(await step2.getByLabel("API key").getAttribute("type")).toBe("password");
    expect(await step2.getByLabel("API key").getAttribute("autocomplete")).toBe("off");
    await step2.getByRole("button", { name: "Show key" }).click();
    expect(await step2.getByLabel("API key").getAttribute("type")).toBe("text");
    await step2.getByText("https://anthropic-proxy.test/v1/chat/completions").waitFor();
    expect(await step2.getByRole("button", { name: "Finish" }).count()).toBe(0);

    await step2.getByRole("button", { name: "Test" }).click();
    await step2.getByText("✓ Connected").waitFor();
    // Discovery finds the Anthropic-compatible protocol, which changes the request URL.
    await step2.getByText("https://anthropic-proxy.test/v1/messages").waitFor();
    await step2.getByLabel("Model").selectOption("local-qwen-32b");
    await step2.getByRole("button", { name: "Finish" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    expect(await sidecarPosts("/v1/provider-profiles/test")).toEqual([
      {
        name: "Custom Provider",
        kind: "custom_openai_compatible",
        provider_id: null,
        base_url: "https://anthropic-proxy.test/v1/",
        model_id: "",
        api_key: "sk-custom-12345",
        is_default: false,
      },
    ]);
    const created = await sidecarPosts("/v1/provider-profiles");
    expect(created).toEqual([
      {
        name: "Custom Provider",
        kind: "custom_anthropic_compatible",
        provider_id: null,
        base_url: "https://anthropic-proxy.test/v1/",
        model_id: "local-qwen-32b",
        reasoning_effort: null,
        context_window: 32768,
        max_tokens: 4096,
        api_key: "sk-custom-12345",
        is_default: false,
      },
    ]);
    await expect.poll(async () => (await sidecarPosts("/v1/provider-profiles/custom/models")).filter((b) => "profile_id" in b).length).toBe(1);
  });

  test("a pass belongs to the endpoint and key it was made for; a second click cancels a running test", async () => {
    const { page } = await env.open({ locale: "en-US" });
    const step2 = await customStep(page, "https://llm.example.test/v1", "sk-custom-12345");
    await step2.getByRole("button", { name: "Test" }).click();
    await step2.getByLabel("Model").waitFor();
    await step2.getByLabel("Display name").fill("Work endpoint");
    expect(await step2.getByRole("button", { name: "Finish" }).count()).toBe(1);
    await step2.getByLabel("API key").fill("sk-custom-67890");
    await step2.getByRole("button", { name: "Test" }).waitFor();
    expect(await step2.getByLabel("Model").count()).toBe(0);

    await env.standins.control("sidecar", "script", {
      method: "POST",
      path: "/v1/provider-profiles/test",
      status: 200,
      body: { status: "ready", message: "ok" },
      delay_ms: 4000,
    });
    await step2.getByRole("button", { name: "Test" }).click();
    await step2.getByText('Testing the connection… Click "Test" again to cancel.').waitFor();
    await step2.getByRole("button", { name: "Test" }).click();
    await step2.getByText("Test the connection first.").waitFor();
    expect(await step2.getByText("The connection test failed").count()).toBe(0);
  });

  test.each([["a refused key", "https://llm.example.test/v1", "short", "The provider rejected the API key. Check the API key and endpoint, then retry."]])(
    "%s is reported inside the dialog",
    async (_name, url, key, shown) => {
      const { page } = await env.open({ locale: "en-US" });
      const step2 = await customStep(page, url, key);
      await step2.getByRole("button", { name: "Test" }).click();
      await step2.getByText("The connection test failed").waitFor();
      await step2.getByText(shown).waitFor();
    },
  );

  test("a service's right-to-left message keeps its own direction inside the sentence that quotes it", async () => {
    const refusal = "המפתח נדחה על ידי הספק!";
    await env.standins.control("sidecar", "script", {
      method: "POST",
      path: "/v1/provider-profiles/test",
      status: 200,
      body: { status: "auth_failed", message: refusal },
    });
    const { page } = await env.open({ locale: "en-US" });
    const step2 = await customStep(page, "https://llm.example.test/v1", "sk-custom-12345");
    await step2.getByRole("button", { name: "Test" }).click();
    const body = step2.locator(".mz-notice__body");
    await body.getByText("Check the API key and endpoint, then retry.").waitFor();
    // What the user sees: the sentence reads left to right, and the message's "!" ends it on its own
    // (left) side instead of being pulled to the right of the Hebrew by the English around it.
    const layout = await body.evaluate((el, hebrew) => {
      const node = [...el.querySelectorAll("p")].map((p) => p.firstChild).find((n) => n?.textContent?.includes(hebrew))!;
      const text = node.textContent!;
      const rect = (from: number, to: number) => {
        const range = document.createRange();
        range.setStart(node, from);
        range.setEnd(node, to);
        return range.getBoundingClientRect();
      };
      const start = text.indexOf(hebrew);
      const letters = rect(start, start + hebrew.length - 1);
      const bang = rect(start + hebrew.length - 1, start + hebrew.length);
      const check = rect(text.indexOf("Check"), text.indexOf("Check") + 5);
      return {
        direction: getComputedStyle(el.querySelector("p")!).direction,
        bangLeftOfLetters: bang.right <= letters.left + 1,
        messageBeforeCheck: Math.max(letters.right, bang.right) <= check.left + 1,
      };
    }, refusal);
    expect(layout).toEqual({ direction: "ltr", bangLeftOfLetters: true, messageBeforeCheck: true });
  });

  test("an endpoint whose models cannot be listed falls back to a typed model id", async () => {
    const { page } = await env.open({ locale: "en-US" });
    const step2 = await customStep(page, "https://unreachable.example.test/v1", "sk-custom-12345");
    await step2.getByRole("button", { name: "Test" }).click();
    await step2.getByLabel("Model ID").fill("my-model");
    await step2.getByText("Couldn't read the model list. Enter the model ID manually; the service will be saved as OpenAI-compatible.").waitFor();
    expect(await step2.getByText(/Pick a protocol|couldn't be detected/).count()).toBe(0);
    await step2.getByRole("button", { name: "Finish" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    const created = await sidecarPosts("/v1/provider-profiles");
    expect(created.map((b) => [b.kind, b.model_id, b.context_window])).toEqual([["custom_openai_compatible", "my-model", null]]);
  });

  test("an address that is not absolute http(s) is refused, and plain http elsewhere waits for the user's agreement", async () => {
    const { page } = await env.open({ locale: "en-US" });
    const step2 = await customStep(page, "api/v1", "sk-custom-12345");
    const test_ = step2.getByRole("button", { name: "Test" });
    for (const url of ["api/v1", "ftp://llm.example.test/v1", "javascript:alert(1)"]) {
      await step2.getByLabel("Base URL").fill(url);
      expect(await step2.getByRole("alert").textContent()).toBe("Enter a full address starting with https:// or http://.");
      expect(await test_.isDisabled()).toBe(true);
    }
    await step2.getByLabel("Base URL").fill("http://llm.example.test/v1");
    await step2.getByText("The key would be sent unencrypted").waitFor();
    expect(await test_.isDisabled()).toBe(true);
    // Four times the discovery delay, so that a loaded machine's late timer has fired: still nothing carrying
    // the key went out.
    await page.waitForTimeout(2000);
    const withKey = async () =>
      ((await env.standins.control("sidecar", "requests")) as Logged).requests.filter((r) => JSON.stringify(r.body ?? {}).includes("sk-custom-12345"));
    expect(await withKey()).toEqual([]);
    await step2.getByRole("checkbox", { name: "Send the key over http anyway" }).check();
    await test_.click();
    await expect.poll(async () => (await withKey()).map((r) => r.body.base_url)).toEqual(["http://llm.example.test/v1"]);
  });

  test('an address with a query, a fragment, credentials, a space, a port out of range or no "//" is refused with its reason, never previewed nor called', async () => {
    const { page } = await env.open({ locale: "en-US" });
    const step2 = await customStep(page, "https://api.example.test/v1", "sk-custom-12345");
    await step2.getByText("https://api.example.test/v1/chat/completions").waitFor();
    const refusals: [string, string][] = [
      ["https://api.example.test/v1?x=1#f", 'Leave out the query (the part from "?"): request paths are added after the address.'],
      ["https://api.example.test/v1#", 'Leave out the fragment (the part from "#"): request paths are added after the address.'],
      ["https://user:pass@api.example.test/v1", 'Leave the user name and password out of the address (the part before "@"); the key goes in the API key field.'],
      ["https:/\\@api.example.test/v1", "Enter a full address starting with https:// or http://."],
      ["https:api.example.test/v1", "Enter a full address starting with https:// or http://."],
      ["https://api.example.test/v1 x", "Remove the spaces from the address; a space in the path is written %20."],
      ["https://api.example.test:99999/v1", 'The port (the number after the host and ":") must be between 1 and 65535.'],
    ];
    for (const [url, reason] of refusals) {
      await step2.getByLabel("Base URL").fill(url);
      await expect.poll(() => step2.getByRole("alert").textContent()).toBe(reason);
      expect(await step2.getByText("Request URL:").count()).toBe(0);
      expect(await step2.getByText(/chat\/completions/).count()).toBe(0);
      expect(await step2.getByRole("button", { name: "Test" }).isDisabled()).toBe(true);
    }
    // Models are looked up only after a passed test, so nothing at all went out for these addresses.
    const sent = ((await env.standins.control("sidecar", "requests")) as Logged).requests.filter((r) => JSON.stringify(r.body ?? {}).includes("api.example.test"));
    expect(sent).toEqual([]);
  });

  test("closing the wizard with Escape gives focus back to the button that opened it", async () => {
    const { page } = await env.open({ locale: "en-US" });
    const dialog = await openWizard(page);
    await dialog.getByRole("radio").first().focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe("+ Add a service");
  });

  test("types missing from the catalog cannot be chosen", async () => {
    await env.standins.control("sidecar", "set", { catalog: { providers: [] } });
    const { page } = await env.open({ locale: "en-US" });
    const dialog = await openWizard(page);
    for (const name of ["DeepSeek", "OpenAI", "Anthropic"]) expect(await dialog.getByRole("radio", { name: new RegExp(`^${name} `) }).isDisabled()).toBe(true);
    expect(await dialog.getByText("Currently unavailable in the catalog").count()).toBe(3);
    expect(await dialog.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    await dialog.getByRole("radio", { name: "Custom OpenAI-compatible" }).check();
    expect(await dialog.getByRole("button", { name: "Next" }).isDisabled()).toBe(false);
  });
});
