import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { CoachPresentation, type CoachPresentationProps } from "../../../src/coach/genui/CoachPresentation";
import { ThemeProvider } from "../../../src/kit/theme";
import { setLocale } from "../../../src/services/i18n";
import type { CoachUiActionRecord } from "../../../src/coach/genui/presentation";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;
const logged: string[] = [];

beforeAll(() => {
  setLocale("en-US");
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  window.matchMedia ??= ((q: string) => ({
    matches: false,
    media: q,
    addEventListener() {},
    removeEventListener() {},
    addListener() {},
    removeListener() {},
  })) as unknown as typeof window.matchMedia;
  // The frontend log goes to the shell; the fake records what reaches it.
  (window as unknown as { __MZ_IPC__?: unknown }).__MZ_IPC__ = {
    invoke: vi.fn(async (command: string, args: { entry?: string }) => {
      if (command === "desktop_append_frontend_log") logged.push(String(args.entry));
      return null;
    }),
    listen: vi.fn(async () => () => {}),
  };
});

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  logged.length = 0;
});

async function render(props: Partial<CoachPresentationProps> & { text: string }) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <ThemeProvider>
        <CoachPresentation messageId="msg-7" conversationId={3} runId={null} {...props} />
      </ThemeProvider>,
    );
  });
  return host;
}

async function settle(check: () => boolean) {
  for (let i = 0; i < 1000 && !check(); i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
  }
}

const block = (body: string) => `Here is your summary.\n\`\`\`openui-lang\n${body}\n\`\`\`\nThat's all.`;

describe("generated UI in a reply", () => {
  test("a button sends its ToAssistant message as coach_ui_action.v1; text around it stays readable", async () => {
    const sent: CoachUiActionRecord[] = [];
    const el = await render({
      text: block(
        `root = Stack([intro, go])\nintro = TextContent("**Tracking** is steady")\ngo = Button("Plan drills", Action([@ToAssistant("Plan three drills for my misses")]))`,
      ),
      onToAssistant: (a) => sent.push(a),
    });
    await settle(() => el.querySelector(".coach-genui[data-state='ready'] button") !== null);
    const button = el.querySelector<HTMLButtonElement>(".coach-genui button")!;
    expect(button.textContent).toBe("Plan drills");
    expect(button.disabled).toBe(false);
    expect(el.querySelector(".coach-genui .task7-rich-bold")?.textContent).toBe("Tracking");
    await act(async () => button.click());
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      schema_version: "coach_ui_action.v1",
      message_id: "msg-7",
      segment_id: "seg:1",
      kind: "to_assistant",
      message: "Plan three drills for my misses",
    });
    expect(el.textContent).toContain("Here is your summary.");
    expect(el.textContent).toContain("That's all.");
    await settle(() => logged.some((l) => l.includes('"render_state":"ready"')));
    expect(logged.some((l) => l.includes('"stage":"complete"'))).toBe(true);
  }, 60000);

  test("buttons stay disabled while the reply streams or actions are off", async () => {
    for (const props of [{ generationStatus: "streaming" as const }, { actionsDisabled: true }]) {
      const el = await render({ text: block(`root = Stack([go])\ngo = Button("Again")`), onToAssistant: () => {}, ...props });
      await settle(() => el.querySelector(".coach-genui button") !== null);
      expect(el.querySelector<HTMLButtonElement>(".coach-genui button")!.disabled).toBe(true);
      act(() => root?.unmount());
      host?.remove();
    }
  });

  test.each([
    [
      "a wrong version",
      {
        presentation: {
          schema_version: "coach_presentation.v1",
          message_id: 1,
          run_id: null,
          revision: 1,
          generation_status: "completed",
          segments: [{ id: "s", kind: "openui", source: "root = Stack([])", library_id: "coach-openui", library_version: "1.2.0" }],
        },
      },
      "unsupported_library",
      "This chart version is not supported; the written explanation is still readable",
    ],
    [
      "an oversized block",
      { text: block(`root = Stack([])\n// ${"x".repeat(65540)}`) },
      "budget_exceeded",
      "The chart exceeded the display budget and was not shown",
    ],
    ["leaked code in the text", { text: "Summary\nroot = Stack([a])\n" }, "parse_error", "The chart cannot be displayed; the written explanation is still readable"],
    [
      "a second block",
      { text: `${block("root = Stack([])")}\n\`\`\`openui-lang\nroot = Stack([])\n\`\`\`` },
      "budget_exceeded",
      "The chart exceeded the display budget and was not shown",
    ],
  ])("%s shows only its note", async (_name, props, cause, text) => {
    const el = await render({ text: "", ...props } as CoachPresentationProps);
    await settle(() => el.querySelector(`[role='note'][data-cause='${cause}']`) !== null);
    expect(el.querySelector(`[role='note'][data-cause='${cause}']`)?.textContent).toBe(text);
  });
});
