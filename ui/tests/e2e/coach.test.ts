import { describe, expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";
import { cspViolations } from "../support/browser";
import { done, partial, screenshot, scriptRuns, setTheme, tool } from "../support/coach";

const env = useEnvironment();

const TABLE_REPLY = [
  "Here is how your last three runs compare. Look at **overshoot** around @75s and the slow switch @3725s; the cleanest stretch was @5-7.5s.",
  "",
  "| Run | Score | Overshoot | Note |",
  "| --- | ---: | ---: | --- |",
  "| 1w4ts Reload | 812.5 | 14% | steady |",
  "| Pasu Voltaic Easy | 852 | 9% | better |",
  "| Air Angelic 4 | 892.5 | n/a | new |",
  "",
  "Next steps:",
  "1. Three runs of Pasu with a slower sensitivity",
  "2. Retest after five days",
].join("\n");

const TABLE_REPLY_ZH = [
  "对比你最近三局：注意 @75s 附近的**过冲**，以及 @3725s 切换偏慢；最干净的一段是 @5-7.5s。",
  "",
  "| 场景 | 分数 | 过冲 | 备注 |",
  "| --- | ---: | ---: | --- |",
  "| 1w4ts Reload | 812.5 | 14% | 稳定 |",
  "| Pasu Voltaic Easy | 852 | 9% | 进步 |",
  "| Air Angelic 4 | 892.5 | n/a | 新场景 |",
  "",
  "接下来：",
  "1. 降低灵敏度后练三局 Pasu",
  "2. 五天后复测",
].join("\n");

describe("coach screenshots", () => {
  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en-US", "zh-CN"] as const) {
      test(`home, streaming and finished reply (${theme}, ${locale})`, async () => {
        await env.standins.control("sidecar", "set", { messages: {} });
        const probe = await env.open({ locale });
        const { page } = probe;
        await setTheme(page, theme, locale);
        await page.goto(`${env.server.origin}/`);
        await page.locator('.task6-conversation[data-loaded="1"] .task6-home').waitFor();
        await screenshot(page, `home-${theme}-${locale}`);

        const reply = locale === "zh-CN" ? TABLE_REPLY_ZH : TABLE_REPLY;
        await scriptRuns(env.standins, {
          interval_ms: 200,
          hold: true,
          steps: [
            tool("c1", "analysis.get", "started"),
            tool("c1", "analysis.get", "succeeded", { duration_ms: 1400 }),
            partial(reply.slice(0, 60)),
            tool("c2", "history.trend", "started"),
            partial(reply),
            done(),
          ],
        });
        await page.getByRole("textbox").fill(locale === "zh-CN" ? "我最近几局打得怎么样？" : "How did my last runs go?");
        await page.keyboard.press("Enter");
        await page.locator('article[data-streaming="true"]').waitFor();
        await page.mouse.move(0, 0);
        await screenshot(page, `streaming-${theme}-${locale}`);
        await env.standins.control("sidecar", "set", { coach_release: ["*"] });
        await page.locator('article[data-role="assistant"]:not([data-streaming]) .task7-rich-table-scroll').waitFor({ timeout: 20000 });
        await page.locator(".task6-work-summary").last().click();
        await screenshot(page, `finished-${theme}-${locale}`);
        expect(await cspViolations(probe)).toEqual([]);
      });
    }
  }
});
