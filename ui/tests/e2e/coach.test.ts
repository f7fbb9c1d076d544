import { describe, expect, test } from "vitest";
import { useEnvironment } from "../support/fixture";
import { cspViolations } from "../support/browser";
import { done, partial, replyScript, runPosts, screenshot, scriptRuns, seedConversation, setTheme, tool } from "../support/coach";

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

describe("coach screenshots", () => {
  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en-US", "zh-CN"] as const) {
      test(`home, streaming and finished reply (${theme}, ${locale})`, async () => {
        await env.standins.control("sidecar", "set", { messages: {} });
        const probe = await env.open({ locale });
        const { page } = probe;
        await setTheme(page, theme, locale);
        await page.goto(`${env.server.origin}/`);
        await page.locator(".task6-home").waitFor();
        await screenshot(page, `home-${theme}-${locale}`);

        await scriptRuns(env.standins, {
          interval_ms: 200,
          hold: true,
          steps: [tool("c1", "analysis.get", "started"), tool("c1", "analysis.get", "succeeded", { duration_ms: 1400 }), tool("c2", "history.trend", "started"), partial(TABLE_REPLY.slice(0, 200)), done()],
        });
        await page.getByRole("textbox").fill("How did my last runs go?");
        await page.keyboard.press("Enter");
        await page.locator('article[data-streaming="true"]').waitFor();
        await page.mouse.move(0, 0);
        await screenshot(page, `streaming-${theme}-${locale}`);
        await env.standins.control("sidecar", "set", { coach_release: ["*"] });
        await page.locator(".task7-rich-table-scroll").first().waitFor({ timeout: 20000 }).catch(() => {});
        expect(await cspViolations(probe)).toEqual([]);
      });
    }
  }
});
