// Generated UI in replies, the discussion bar, the model picker and "@" references in the conversation.
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { cspViolations } from "../support/browser";
import { seedConversation, setTheme, sidecarRequests, type SeedMessage } from "../support/coach";
import { holdAnswers, slowAnswers } from "../support/slowAnswers";

const env = useEnvironment();
const SESSION = 7;

const session = (id: number) => ({
  id,
  kind: "conversation",
  title: "Run review",
  summary: null,
  last_message_preview: null,
  created_at: "2026-12-14T09:00:00Z",
  updated_at: "2026-12-14T09:00:00Z",
  status: "active",
  archived: false,
  deleted_at: null,
  title_pending: false,
});

async function open(messages: SeedMessage[], discussed: number[] = [1], beforeLoad?: (page: Page) => Promise<unknown>) {
  await env.standins.control("sidecar", "set", { coach_sessions: [session(SESSION)] });
  await seedConversation(env.standins, SESSION, messages, {
    analysis_session_ids: discussed,
    analysis_refs: discussed.map((id) => ({ id, attached_at: "2026-12-14T09:00:00Z" })),
  });
  const probe = await env.open({ locale: "en-US" });
  await setTheme(probe.page, "light", "en-US");
  await beforeLoad?.(probe.page);
  await probe.page.goto(`${env.server.origin}/s?sessionId=${SESSION}`);
  await probe.page.getByRole("textbox", { name: "Message Coach" }).waitFor();
  return probe;
}

const block = (body: string) => `Summary first.\n\`\`\`openui-lang\n${body}\n\`\`\`\nThe written part stays.`;

describe("generated UI in replies", () => {
  test("a button starts a new run with coach_ui_action.v1; an oversized and a wrong-version block show their notes", async () => {
    const wrongVersion = {
      schema_version: "coach_presentation.v1",
      message_id: 6,
      run_id: null,
      revision: 1,
      generation_status: "completed",
      segments: [
        { id: "s1", kind: "text", text: "Version note below." },
        { id: "s2", kind: "openui", source: "root = Stack([])", library_id: "coach-openui", library_version: "1.2.0" },
      ],
    };
    const probe = await open([
      { id: 1, role: "user", content: "Chart it" },
      {
        id: 2,
        role: "assistant",
        content: block(
          `root = Stack([t, go])\nt = TextContent("Plan ready")\ngo = Button("Plan drills", Action([@ToAssistant("Plan three drills for my misses")]))`,
        ),
      },
      { id: 3, role: "user", content: "Bigger" },
      { id: 4, role: "assistant", content: block(`root = Stack([])\n# ${"x".repeat(65540)}`) },
      { id: 5, role: "user", content: "Newer" },
      { id: 6, role: "assistant", content: "Version note below.", presentation: wrongVersion } as SeedMessage,
    ]);
    const { page } = probe;
    await page.getByText("The chart exceeded the display budget and was not shown").waitFor({ timeout: 30000 });
    await page.getByText("This chart version is not supported; the written explanation is still readable").waitFor();
    expect(await page.getByText("The written part stays.").count()).toBe(2);

    const button = page.locator(".coach-genui[data-state='ready']").getByRole("button", { name: "Plan drills" });
    await button.waitFor({ timeout: 30000 });
    await button.click();
    await expect.poll(async () => (await sidecarRequests(env.standins, (r) => r.method === "POST" && r.path === "/v1/agent-runs")).length).toBe(1);
    const [run] = await sidecarRequests(env.standins, (r) => r.method === "POST" && r.path === "/v1/agent-runs");
    expect(run.body).toMatchObject({
      content: "Plan three drills for my misses",
      session_id: SESSION,
      ui_action: { schema_version: "coach_ui_action.v1", kind: "to_assistant", message_id: "2", segment_id: "seg:1", message: "Plan three drills for my misses" },
    });
    expect(await cspViolations(probe)).toEqual([]);
  });
});

describe("conversation context", () => {
  test("the picker switches the model and the reasoning effort of the next reply", async () => {
    const { page } = await open([
      { id: 1, role: "user", content: "Hi" },
      { id: 2, role: "assistant", content: "Hello." },
    ]);
    const model = page.getByTitle("Switch model (takes effect on the next reply)");
    await expect.poll(() => model.textContent()).toContain("GPT-5.1");
    await model.click();
    await page.getByRole("menu", { name: "Models of the current Provider" }).getByRole("menuitemradio", { name: "GPT-5.1 mini" }).click();
    await expect.poll(() => model.textContent()).toContain("GPT-5.1 mini");
    const effort = page.getByRole("button", { name: "Reasoning effort" });
    await effort.click();
    const efforts = page.getByRole("menu", { name: "Reasoning effort (takes effect on the next reply)" });
    // The menu opens once the picker's state is answered.
    await expect.poll(() => efforts.getByRole("menuitemradio").allTextContents()).toEqual(["Default", "Low", "Medium✓"]);
    await efforts.getByRole("menuitemradio", { name: "Low" }).click();
    await expect.poll(() => effort.textContent()).toContain("Low");
    const switches = async () => (await sidecarRequests(env.standins, (r) => r.path === "/v1/provider-profiles/model")).map((r) => r.body);
    await expect.poll(switches).toEqual([
      { schema_version: "coach_provider_model_switch.v1", model_id: "gpt-5.1-mini" },
      { schema_version: "coach_provider_model_switch.v1", model_id: "gpt-5.1-mini", reasoning_effort: "low" },
    ]);
  });

  test('"@" inserts a reference chip that goes out as context_refs', async () => {
    // Companions that answer slowly (every answer held 0.4 s), and the user types the moment the composer
    // shows, while the conversation is still being read: the field they type in stays, its caret after
    // what they typed, so the menu opens once the candidates are in.
    let readDone = () => {};
    const { page } = await open(
      [
        { id: 1, role: "user", content: "Hi" },
        { id: 2, role: "assistant", content: "Hello." },
      ],
      [1],
      async (page) => {
        await slowAnswers(page, env.standins, 400);
        readDone = await holdAnswers(page, env.standins, new RegExp(`^/v1/sessions/${SESSION}$`));
      },
    );
    const box = page.getByRole("textbox", { name: "Message Coach" });
    await box.pressSequentially("Compare @Pasu");
    readDone();
    await page.getByText("Hello.").waitFor();
    const menu = page.getByRole("listbox", { name: "@ reference candidates" });
    await menu.waitFor();
    await page.keyboard.press("Enter");
    const chips = page.getByRole("list", { name: "Referenced analyses" });
    await chips.locator("[data-token='analysis:2']").waitFor();
    expect(await box.inputValue()).toBe("Compare ");
    await box.pressSequentially("with last week");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await sidecarRequests(env.standins, (r) => r.method === "POST" && r.path === "/v1/agent-runs")).length).toBe(1);
    const [run] = await sidecarRequests(env.standins, (r) => r.method === "POST" && r.path === "/v1/agent-runs");
    expect(run.body).toMatchObject({ content: "Compare with last week", context_refs: ["analysis:2"] });
  });

  test("the training chip floats clear of the first message at 1280 and at the narrowest window", async () => {
    const { page } = await open([
      { id: 1, role: "user", content: "How did the run go? Tell me about my tracking." },
      { id: 2, role: "assistant", content: "Hello." },
    ]);
    const chip = page.locator(".mzd-training__chip");
    await chip.waitFor();
    for (const width of [1280, 1180]) {
      await page.setViewportSize({ width, height: 800 });
      const [a, b] = [await chip.boundingBox(), await page.locator(".task6-message").first().boundingBox()];
      const overlap = a!.x < b!.x + b!.width && b!.x < a!.x + a!.width && a!.y < b!.y + b!.height && b!.y < a!.y + a!.height;
      expect({ width, overlap }).toEqual({ width, overlap: false });
    }
  });

  test("the folded training chip shows a name that fits whole and marks a longer one truncated, within 150 px", async () => {
    // The first name fits with a few pixels to spare (and not without the dot counted); the second is far over.
    for (const [name, cut] of [
      ["Tile Frenzy 180", false],
      ["Controlsphere Far Long Strafes Voltaic Hard", true],
    ] as const) {
      await env.standins.control("runtime", "set", {
        current_training: {
          schema_version: "current_training.v1",
          availability: "available",
          reason: null,
          items: [
            { display_name: name, status: "active", practice_condition: "Smooth", dose_guardrail: "3 runs", retest: "Weekly", scenario_availability: "available" },
          ],
        },
      });
      const { page } = await open([
        { id: 1, role: "user", content: "Hi" },
        { id: 2, role: "assistant", content: "Hello." },
      ]);
      const label = page.locator(".mzd-training__label");
      await expect.poll(() => label.textContent()).toBe(name);
      await expect.poll(() => label.getAttribute("data-truncated")).toBe(cut ? "true" : null);
      const seen = await page.locator(".mzd-training").evaluate((chip) => {
        const text = chip.querySelector(".mzd-training__label")!;
        return { cut: text.scrollWidth > text.clientWidth, narrow: chip.getBoundingClientRect().width <= 150 };
      });
      expect({ name, ...seen }).toEqual({ name, cut, narrow: true });
    }
  });

  test("the discussion bar shows three analyses and a toggle, and fits a narrow window", async () => {
    const { page } = await open(
      [
        { id: 1, role: "user", content: "Hi" },
        { id: 2, role: "assistant", content: "Hello." },
      ],
      [1, 2, 3, 41],
    );
    await page.setViewportSize({ width: 1800, height: 800 });
    const bar = page.getByRole("region", { name: "Analyses in this discussion" });
    await bar.getByRole("button", { name: "Show 1 more analyses discussed" }).waitFor();
    const chips = bar.locator(".mzd-bar__chips button");
    expect(await chips.count()).toBe(3);
    const fits = () => bar.locator(".mzd-bar__chips").evaluate((el) => el.scrollWidth - el.clientWidth <= 1);
    await page.setViewportSize({ width: 760, height: 800 });
    await expect.poll(fits).toBe(true);
    expect(await chips.count()).toBeLessThan(3);
    await page.setViewportSize({ width: 1800, height: 800 });
    await expect.poll(() => chips.count()).toBe(3);
    await bar.getByRole("button", { name: /^Show \d+ more analyses discussed$/ }).click();
    await page.getByRole("menu", { name: "More discussed analyses" }).getByRole("menuitem").first().click();
    await page.getByRole("region", { name: "Coach video walkthrough" }).waitFor();
  });
});
