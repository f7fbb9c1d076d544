import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { cspViolations } from "../support/browser";
import { done, partial, replyScript, runPosts, scriptRuns, seedConversation, sidecarRequests, tool, type RunScript } from "../support/coach";

const env = useEnvironment();

async function openCoach(sessionId = 1) {
  const probe = await env.open({ locale: "en-US" });
  await probe.page.addInitScript(() => localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21"));
  await probe.page.goto(`${env.server.origin}/s?sessionId=${sessionId}`);
  // Typing before the session is read would go to the draft of no session.
  await probe.page.locator(`.task6-conversation[data-loaded="${sessionId}"]`).waitFor();
  await composer(probe.page).waitFor();
  return probe;
}

const composer = (page: Page) => page.getByRole("textbox", { name: "Message Coach" });

async function type(page: Page, text: string) {
  await composer(page).fill(text);
  await composer(page).press("Enter");
}

const held = (text: string, extra: Partial<RunScript> = {}): RunScript => ({ interval_ms: 100, hold: true, steps: [partial(text), done()], ...extra });
const release = () => env.standins.control("sidecar", "set", { coach_release: ["*"] });
const toast = (page: Page, text: string) => page.locator(".mz-toast").getByText(text, { exact: false }).waitFor();

describe("sending", () => {
  test("11,001 characters are refused with a toast and nothing goes out; 11,000 are sent whole", async () => {
    await scriptRuns(env.standins, replyScript("Long message received."));
    const { page } = await openCoach();
    await type(page, "x".repeat(11001));
    await toast(page, "Your message is 11001 characters, over the 11000-character limit per message.");
    expect(await runPosts(env.standins)).toEqual([]);
    expect((await composer(page).inputValue()).length).toBe(11001);

    await composer(page).fill("y".repeat(11000));
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByText("Long message received.").waitFor();
    const posts = await runPosts(env.standins);
    expect(posts.map((p) => [p.body.content, p.body.session_id])).toEqual([["y".repeat(11000), 1]]);
    expect(await composer(page).inputValue()).toBe("");
  });

  test("a run streams its work and reply, then the stored reply and the archived work stay", async () => {
    await scriptRuns(env.standins, { ...replyScript("Your **tracking** is steadier than last week.", 100), hold: true });
    const probe = await openCoach();
    const { page } = probe;
    await type(page, "How is my tracking?");
    await page.locator('article[data-streaming="true"]').getByText("steadier than last week").waitFor();
    await page.locator(".task6-cursor").waitFor();
    await release();
    await page.locator('article[data-role="assistant"]:not([data-streaming])').filter({ hasText: "Your tracking is steadier than last week." }).waitFor();
    await expect.poll(() => page.locator(".task6-cursor").count()).toBe(0);
    // The finished turn's work stays above the reply; opening it shows the grouped call.
    await page.locator(".task6-work-summary").last().click();
    await page.getByText("Read analysis results").waitFor();
    expect(await page.locator(".task7-rich-bold").last().textContent()).toBe("tracking");
    const stream = await sidecarRequests(env.standins, (r) => r.path.includes("/stream?desktop_token="));
    expect(stream).toHaveLength(1);
    expect(await cspViolations(probe)).toEqual([]);
  });

  test("a call whose end never arrives stops counting once the reply is done", async () => {
    await scriptRuns(env.standins, { interval_ms: 100, steps: [tool("call-1", "analysis.get", "started"), partial("Done reading."), done()] });
    const { page } = await openCoach();
    await type(page, "How is my tracking?");
    await page.locator('article[data-role="assistant"]:not([data-streaming])').filter({ hasText: "Done reading." }).waitFor();
    const work = page.locator(".task6-work").last();
    await expect.poll(() => work.getAttribute("data-live")).toBe(null);
    const title = await work.locator(".task6-work-title").textContent();
    // A counter still running ticks each second: over this quiet time it would have moved twice, with
    // room for a loaded machine's late timers.
    await page.waitForTimeout(2500);
    expect(await work.locator(".task6-work-title").textContent()).toBe(title);
    expect(title).not.toMatch(/^Worked \d/);
  });

  test("sending while a run is active queues; the queue goes out after success, edit and cancel work", async () => {
    await scriptRuns(env.standins, held("First answer."), replyScript("Second answer."));
    const { page } = await openCoach();
    await type(page, "first question");
    await page.locator('article[data-streaming="true"]').waitFor();
    expect(await composer(page).getAttribute("placeholder")).toBe("Keep typing to queue a follow-up");
    await type(page, "  second\n\n question  ");
    await toast(page, "this message joined the queue above the input box");
    await type(page, "third");
    const queue = page.getByRole("list", { name: "Queued messages" });
    await expect.poll(() => queue.locator("li").count()).toBe(2);
    expect(await queue.locator("li").first().getAttribute("title")).toBe("second\n\n question");
    expect(await queue.locator(".task6-queue-item__text").first().textContent()).toBe("second question");
    await queue.locator("li").nth(1).getByRole("button", { name: "Back to the input box" }).click();
    expect(await composer(page).inputValue()).toBe("third");
    await composer(page).fill("");

    await release();
    await page.getByText("Second answer.").waitFor({ timeout: 20000 });
    expect((await runPosts(env.standins)).map((p) => p.body.content)).toEqual(["first question", "second\n\n question"]);
    expect(await queue.count()).toBe(0);
  });

  test("send now stops the run and sends the item once the run has stopped", async () => {
    await scriptRuns(env.standins, held("Half an ans", { stop_ms: 800 }), replyScript("Answer to the urgent one."));
    const { page } = await openCoach();
    await type(page, "slow question");
    await page.locator('article[data-streaming="true"]').waitFor();
    await type(page, "urgent one");
    await page.getByRole("button", { name: "Interrupt and send now" }).click();
    await page.getByRole("button", { name: "Stopping" }).waitFor();
    expect(await page.getByRole("button", { name: "Stopping" }).isDisabled()).toBe(true);
    await page.getByText("Answer to the urgent one.").waitFor({ timeout: 20000 });
    const log = await sidecarRequests(env.standins, (r) => r.method === "POST" && r.path.startsWith("/v1/agent-runs"));
    expect(log.map((r) => r.path.replace(/agent_run%3A\d+/, "RUN"))).toEqual(["/v1/agent-runs", "/v1/agent-runs/RUN/stop", "/v1/agent-runs"]);
    expect(log[2].body.content).toBe("urgent one");
    await page.getByText("Reply stopped").first().waitFor();
  });

  test("stop (also Escape) ends the run; the stopped reply keeps its text and note", async () => {
    await scriptRuns(env.standins, held("Partial thoughts on your aim"));
    const { page } = await openCoach();
    await type(page, "tell me everything");
    await page.locator('article[data-streaming="true"]').getByText("Partial thoughts on your aim").waitFor();
    await composer(page).press("Escape");
    await page.locator(".task6-note").getByText("Reply stopped").waitFor();
    expect(await page.locator('article[data-role="assistant"]').filter({ hasText: "Partial thoughts on your aim" }).count()).toBe(1);
    expect((await sidecarRequests(env.standins, (r) => r.path.endsWith("/stop"))).length).toBe(1);
    await page.getByRole("button", { name: "Send" }).waitFor();
  });
});

describe("following", () => {
  test("a stream that never opens falls back to polling and the reply still arrives", async () => {
    await env.standins.control("sidecar", "script", { method: "GET", path_regex: "/stream$", status: 503, delay_ms: 30000, times: -1 });
    await scriptRuns(env.standins, { interval_ms: 300, steps: [partial("Polled "), partial("Polled reply."), done()] });
    const { page } = await openCoach();
    await type(page, "poll me");
    await page.locator('article[data-role="assistant"]:not([data-streaming])').filter({ hasText: "Polled reply." }).waitFor({ timeout: 20000 });
    const polls = await sidecarRequests(env.standins, (r) => r.method === "GET" && /^\/v1\/agent-runs\/[^/?]+(\?|$)/.test(r.path));
    expect(polls.length).toBeGreaterThan(0);
    expect(polls.slice(1).every((r) => /events_since=\d+/.test(r.path))).toBe(true);
  });

  test("a run that is gone (404) ends as Reply interrupted, keeps the partial reply and offers Retry", async () => {
    await env.standins.control("sidecar", "script", { method: "GET", path_regex: "/stream$", status: 503, times: -1 });
    await env.standins.control("sidecar", "script", {
      method: "GET",
      path_regex: "^/v1/agent-runs/[^/]+$",
      status: 404,
      body: { detail: { code: "not_found", message: "Run not found" } },
      times: -1,
    });
    await scriptRuns(env.standins, held("kept part"));
    const { page } = await openCoach();
    await type(page, "are you there?");
    await toast(page, "Reply interrupted");
    const card = page.getByRole("alert").filter({ hasText: "Network unavailable" });
    await card.getByText("Reply interrupted: the connection to the local service was lost.").waitFor();
    await card.getByRole("button", { name: "Retry" }).waitFor();
  });

  test("a reload during a run resumes following it from the pin", async () => {
    await scriptRuns(env.standins, held("Still working on it"));
    const { page } = await openCoach();
    await type(page, "long task");
    await page.locator('article[data-streaming="true"]').getByText("Still working on it").waitFor();
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem("mirelo-zandit.coach-active-runs") ?? "[]"));
    expect(pins).toMatchObject([{ sessionId: 1, runRef: expect.stringMatching(/^agent_run:/) }]);
    await page.reload();
    await page.locator('article[data-streaming="true"]').getByText("Still working on it").waitFor();
    await release();
    await page.locator('article[data-role="assistant"]:not([data-streaming])').filter({ hasText: "Still working on it" }).waitFor({ timeout: 20000 });
    await expect.poll(() => page.evaluate(() => localStorage.getItem("mirelo-zandit.coach-active-runs"))).toBeNull();
  });
});

describe("retry", () => {
  const failed: RunScript = {
    interval_ms: 100,
    steps: [partial("Started to"), done()],
    final: { status: "failed", error: { domain: "model", code: "model_error", message: "The model stopped answering.", retryable: true } },
  };

  test.each([
    ["409 on a run that already finished", 409, { status: "succeeded" }, "The reply already finished — loaded for you."],
    ["409 on a run that can't be retried", 409, { status: "failed" }, "This turn can't be retried. Please rephrase your question."],
    ["404", 404, null, "The original turn was lost. Your question is back in the input box — confirm and send it again."],
  ])("a failed run's Retry answered %s", async (_name, status, runState, message) => {
    await scriptRuns(env.standins, failed);
    const { page } = await openCoach();
    await type(page, "what went wrong?");
    const card = page.getByRole("alert").filter({ hasText: "Model generation failed" });
    await card.getByText("The model stopped answering.", { exact: false }).waitFor();
    await env.standins.control("sidecar", "script", { method: "POST", path_regex: "/retry$", status, body: { detail: { code: "invalid_status", message: "no" } } });
    if (runState) {
      const [stream] = await sidecarRequests(env.standins, (r) => r.path.includes("/stream"));
      const ref = /agent-runs\/([^/]+)\/stream/.exec(stream.path)![1];
      await env.standins.control("sidecar", "script", {
        method: "GET",
        path: `/v1/agent-runs/${ref}`,
        status: 200,
        body: {
          run_ref: decodeURIComponent(ref),
          session_id: 1,
          status: runState.status,
          events: [],
          error: { domain: "model", code: "x", message: "m", retryable: false },
        },
      });
    }
    await card.getByRole("button", { name: "Retry" }).click();
    await toast(page, message);
    if (status === 404) expect(await composer(page).inputValue()).toBe("what went wrong?");
  });
});

describe("reply text", () => {
  test("time references open the video at their time; links only to allowed places", async () => {
    await seedConversation(
      env.standins,
      1,
      [
        { id: 1, role: "user", content: "Where did I slip?" },
        {
          id: 2,
          role: "assistant",
          content: "Look at @75s @3725s @5-7.5s.\n\nPlay [the game](steam://run/824270) but never steam://uninstall/1 or [this](https://evil.example.com/x).",
        },
      ],
      { analysis_session_ids: [2], analysis_refs: [{ id: 2, attached_at: null }], deep_read_analysis_session_ids: [] },
    );
    const { page } = await openCoach();
    const reply = page.locator('article[data-role="assistant"]').last();
    await reply.getByText("Look at").waitFor();
    expect(await reply.locator(".task6-time-link").allTextContents()).toEqual(["01:15", "1:02:05", "00:05–00:07"]);
    await reply.getByRole("button", { name: "1:02:05" }).click();
    const pane = page.locator(".task3-video-pane");
    await pane.waitFor({ state: "attached" });
    expect([await pane.getAttribute("data-analysis-ref"), await pane.getAttribute("data-initial-time-ms")]).toEqual(["analysis:2", "3725000"]);
    await reply.getByRole("button", { name: "00:05–00:07" }).click();
    await expect.poll(() => pane.getAttribute("data-initial-time-ms")).toBe("5000");

    expect(await reply.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")]))).toEqual([["the game", "steam://run/824270"]]);
    expect(await reply.textContent()).toContain("steam://uninstall/1");
    expect(await reply.textContent()).toContain("[this](https://evil.example.com/x)");
    await reply.getByRole("link", { name: "the game" }).click();
    await expect
      .poll(() =>
        page.evaluate(() =>
          (window as unknown as { __MZ_FAKE__: { calls: { command: string; args: { url?: string } }[] } }).__MZ_FAKE__.calls
            .filter((c) => c.command === "plugin:opener|open_url")
            .map((c) => c.args.url),
        ),
      )
      .toEqual(["steam://run/824270"]);
  });

  test("each message, paragraph and list takes its direction from its own text", async () => {
    const arabic = "أين أخطأت في التتبع؟";
    const hebrew = "שלום, זו תשובה ארוכה למדי";
    await seedConversation(env.standins, 1, [
      { id: 1, role: "user", content: arabic },
      { id: 2, role: "assistant", content: `${hebrew}\n\nEnglish after it.\n\n- ${arabic}\n- ${arabic}` },
    ]);
    const { page } = await openCoach();
    await page.getByText("English after it.").waitFor();
    await composer(page).fill(hebrew);
    // What the user sees: the block's resolved direction and which side its text starts from.
    const sides = await page.evaluate(() => {
      const side = (el: Element | null) => {
        if (!el) return "missing";
        const range = document.createRange();
        range.selectNodeContents(el);
        const text = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        const pad = (v: string) => parseFloat(getComputedStyle(el).getPropertyValue(v)) || 0;
        const right = box.right - pad("padding-right") - text.right;
        const left = text.left - box.left - pad("padding-left");
        return `${getComputedStyle(el).direction} ${right < left ? "right" : "left"}`;
      };
      const paras = [...document.querySelectorAll('article[data-role="assistant"] .task7-rich > p')];
      return {
        user: getComputedStyle(document.querySelector('article[data-role="user"] .task6-message__text')!).direction,
        reply: paras.map(side),
        list: getComputedStyle(document.querySelector('article[data-role="assistant"] ul')!).direction,
        composer: getComputedStyle(document.querySelector("textarea")!).direction,
      };
    });
    expect(sides).toEqual({ user: "rtl", reply: ["rtl right", "ltr left"], list: "rtl", composer: "rtl" });
  });
});

describe("composer", () => {
  test("home chips fill the composer once; a draft survives a reload; two replacement characters are refused", async () => {
    await env.standins.control("sidecar", "set", { messages: {} });
    const { page } = await openCoach();
    await page.locator(".task6-home").waitFor();
    const chip = page.getByRole("button", { name: "Where are my weaknesses" });
    await chip.click();
    await chip.click();
    const prompt = "Based on my recent training data, what's my biggest weakness right now and how should I practice for it?";
    expect(await composer(page).inputValue()).toBe(prompt);
    expect(await runPosts(env.standins)).toEqual([]);

    await composer(page).fill("half-typed thought");
    await expect
      .poll(() => page.evaluate(() => localStorage.getItem("mirelo-zandit.coach-draft.session.1")))
      .toBe(JSON.stringify({ v: 2, text: "half-typed thought", quotes: [] }));
    await page.reload();
    await page.locator('.task6-conversation[data-loaded="1"]').waitFor();
    expect(await composer(page).inputValue()).toBe("half-typed thought");

    await type(page, "bad \uFFFD\uFFFD input");
    await page.locator(".mz-toast").getByText("Your input contains corrupted characters (likely an IME glitch) — please retype it.", { exact: true }).waitFor();
    expect(await composer(page).inputValue()).toBe("bad \uFFFD\uFFFD input");
    expect(await runPosts(env.standins)).toEqual([]);
  });

  test("a passage selected in a reply becomes a quote that goes out under the header", async () => {
    await scriptRuns(env.standins, replyScript("Noted."));
    const { page } = await openCoach();
    const reply = page.locator('article[data-role="assistant"]').filter({ hasText: "Welcome back!" });
    await reply.waitFor();
    await reply.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el.querySelector("p")!);
      const selection = window.getSelection()!;
      selection.removeAllRanges();
      selection.addRange(range);
      el.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    });
    await page.getByRole("toolbar", { name: "Selection actions" }).getByRole("button", { name: "Quote" }).click();
    const quotes = page.getByRole("list", { name: "Quoted Coach messages" });
    await quotes.getByText("Welcome back! Want to look at your latest run?").waitFor();
    await type(page, "Yes please");
    await page.getByText("Noted.").waitFor();
    const [post] = await runPosts(env.standins);
    expect(post.body.content).toBe("[Quoting Coach]\n> Welcome back! Want to look at your latest run?\n\nYes please");
    const sent = page.locator('article[data-role="user"]').last();
    expect(await sent.locator(".task6-quote-block").textContent()).toBe("[Quoting Coach]Welcome back! Want to look at your latest run?");
  });
});
