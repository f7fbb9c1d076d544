// Lines the settings keep on screen after a failure are worded when drawn: a switch of language in General
// rewords each of them where it stands, and a switch back returns it.
import { expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";
import { addSettingsShell } from "../support/settingsBridge";
import { OPENAI_PROFILE } from "../support/answers";

const env = useEnvironment();

const CUSTOM_PROFILE = {
  ...OPENAI_PROFILE,
  id: 2,
  name: "Local LLM",
  kind: "custom_openai_compatible",
  provider_id: null,
  base_url: "http://127.0.0.1:8080/v1",
  model_id: "local-llama-70b",
  is_default: false,
  discovered_models: [],
};

// Each line: the section that shows it, where it stands there, and what it says in each language.
const LINES = [
  {
    name: "KovaaK folders unread",
    section: { en: "KovaaK", zh: "KovaaK" },
    where: "#kovaak-directories .mz-notice__body",
    en: "The folder settings couldn't be read. Try again later.",
    zh: "无法读取文件夹设置，请稍后重试。",
  },
  {
    name: "KovaaK online scores unread",
    section: { en: "KovaaK", zh: "KovaaK" },
    where: "#kovaak .mz-panel:not(#kovaak-directories) .mz-notice__body",
    en: "The online scores setting couldn't be read.",
    zh: "无法读取在线成绩设置。",
  },
  {
    name: "a custom service's models not listed",
    section: { en: "LLM Provider", zh: "LLM Provider" },
    where: "#llm-provider .settings-error-line",
    en: "Connection failed — check the settings",
    zh: "连接失败——请检查设置",
  },
];

test("notices kept on screen follow a switch to 简体中文 and back, in every section that shows one", async () => {
  await env.standins.control("runtime", "script", { method: "GET", path: "/api/kovaak-local-directories", status: 500, times: -1 });
  await env.standins.control("runtime", "script", { method: "GET", path: "/api/kovaak-connection", status: 500, times: -1 });
  await env.standins.control("sidecar", "set", { profiles: [OPENAI_PROFILE, CUSTOM_PROFILE] });
  await env.standins.control("sidecar", "script", { method: "POST", path: "/v1/provider-profiles/custom/models", status: 500, times: -1 });

  const { page } = await env.open({ locale: "en-US" });
  await addSettingsShell(page);
  await page.addInitScript(() => {
    localStorage.setItem("mirelo-zandit.ui.locale", "en-US");
    localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  });
  await page.goto(`${env.server.origin}/settings#llm-provider`);
  await page.locator('[data-profile="2"]').click();
  await page.locator("#llm-provider").getByRole("button", { name: "⟳ Get models" }).click();

  const nav = page.locator(".settings-nav");
  const read = async (language: "en" | "zh") => {
    const seen: Record<string, string | null> = {};
    for (const line of LINES) {
      await nav.getByRole("button", { name: line.section[language], exact: true }).click();
      const shown = page.locator(line.where);
      await expect.poll(() => shown.count(), { timeout: 15_000 }).toBe(1);
      seen[line.name] = await shown.textContent();
    }
    return seen;
  };
  const expected = (language: "en" | "zh") => Object.fromEntries(LINES.map((line) => [line.name, line[language]]));

  expect(await read("en")).toEqual(expected("en"));
  await nav.getByRole("button", { name: "General" }).click();
  await page.getByRole("radio", { name: "简体中文" }).check();
  // The switch is read once the page has taken the new language.
  const language = () => page.evaluate(() => document.documentElement.lang);
  await expect.poll(language).toBe("zh-CN");
  expect(await read("zh")).toEqual(expected("zh"));
  await nav.getByRole("button", { name: "通用" }).click();
  await page.getByRole("radio", { name: "English" }).check();
  await expect.poll(language).toBe("en-US");
  expect(await read("en")).toEqual(expected("en"));
});
