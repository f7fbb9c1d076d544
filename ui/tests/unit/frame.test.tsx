// The frame in jsdom with a stand-in conversation: what it shows and asks for, from scripted answers.
import { afterEach, describe, expect, test, vi } from "vitest";
import { act, useEffect, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppShell } from "../../src/shell/AppShell";
import { RouterProvider } from "../../src/services/router";
import { ReleaseNotice } from "../../src/shell/UpdatePrompt";
import { GlobalErrorBoundary, RouteErrorBoundary } from "../../src/shell/errors";
import { resetDesktopRuntimeConnection } from "../../src/services/client";
import { resetStartupForTest } from "../../src/services/startup";
import { setLocale } from "../../src/services/i18n";
import { setCoachRunActive } from "../../src/services/coachRunActive";
import { installIpc, jsonResponse, removeIpc } from "./helpers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface ConversationProps {
  onActiveRunChange: (active: boolean) => void;
  onOpenVideo: (analysisRef: string, timeMs: number) => void;
}
const conversation = vi.hoisted(() => ({ props: null as ConversationProps | null, busy: false }));
vi.mock("../../src/coach/CoachConversation", () => ({
  CoachConversation: (props: ConversationProps) => {
    conversation.props = props;
    useEffect(() => {
      if (conversation.busy) props.onActiveRunChange(true);
      // once, on mount, like the real conversation's first report
      // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);
    return null;
  },
}));
vi.mock("../../src/coach/video/AnalysisVideoPane", () => ({ default: () => null }));

let root: Root | null = null;
let host: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  conversation.props = null;
  conversation.busy = false;
  setCoachRunActive(false);
  removeIpc();
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  resetStartupForTest();
  setLocale("zh-CN");
});

type Answer = (path: string, init: RequestInit) => Response | undefined;

/** Mounts the frame at `url` inside a fake shell; `answer` may override any companion answer. */
function mountFrame(url: string, answer: Answer = () => undefined, update: { version: string } | null = null) {
  vi.useFakeTimers();
  window.history.replaceState(null, "", url);
  localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  resetDesktopRuntimeConnection();
  installIpc((command) => {
    if (command === "desktop_runtime_connection") return { baseUrl: "http://127.0.0.1:1", token: "t", sidecarUrl: "http://127.0.0.1:2" };
    if (command === "plugin:updater|check") return update;
    if (command === "plugin:app|version") return "1.4.21";
    if (command === "plugin:deep-link|get_current") return [];
    if (command === "plugin:window|is_maximized") return false;
    return null;
  });
  const requests: string[] = [];
  const defaults: Record<string, unknown> = {
    "/api/product-state": { availability: "available", onboarding_completed: true },
    "/v1/sessions": { sessions: [{ id: 1, title: "Coach", kind: "primary" }] },
    "/v1/provider-profiles/status": { status: "ready" },
    "/v1/provider-profiles": { profiles: [] },
    "/coach/intro-session": { created: true, has_messages: true, session_id: 1 },
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (target: string, init: RequestInit = {}) => {
      const path = new URL(target).pathname;
      requests.push(`${init.method ?? "GET"} ${path}`);
      return answer(path, init) ?? (path in defaults ? jsonResponse(200, defaults[path]) : jsonResponse(404, { detail: "not here" }));
    }),
  );
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <RouterProvider>
        <AppShell>
          <div data-page="page" />
        </AppShell>
      </RouterProvider>,
    ),
  );
  return { requests, count: (line: string) => requests.filter((r) => r === line).length };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("frame", () => {
  test("a session still being named is listed again 5 s after each list that shows it", async () => {
    const frame = mountFrame("/", (path) =>
      path === "/v1/sessions" ? jsonResponse(200, { sessions: [{ id: 1, title: "新对话", title_pending: true }] }) : undefined,
    );
    await advance(50);
    const first = frame.count("GET /v1/sessions");
    expect(first).toBeGreaterThanOrEqual(1);
    await advance(4800);
    expect(frame.count("GET /v1/sessions")).toBe(first);
    await advance(300);
    expect(frame.count("GET /v1/sessions")).toBe(first + 1);
  });

  test("a failed coach status reads unavailable, not loading", async () => {
    mountFrame("/", (path) => (path === "/v1/provider-profiles/status" ? jsonResponse(500, { detail: "boom" }) : undefined));
    await advance(50);
    const dot = host!.querySelector(".task3-coach-status-dot")!;
    expect([dot.getAttribute("data-state"), dot.getAttribute("title")]).toEqual(["unavailable", "教练不可用"]);
  });

  test("an update offered while the coach replies cannot be installed, says why, and takes the focus", async () => {
    conversation.busy = true;
    mountFrame("/history", undefined, { version: "1.4.22" });
    await advance(3900);
    expect(host!.querySelector(".task3-update-prompt")).toBeNull();
    await advance(200);
    const prompt = host!.querySelector(".task3-update-prompt")!;
    expect(prompt.querySelector(".task3-update-prompt__note")!.textContent).toBe("教练正在回复。安装会重启应用并打断当前回复，请在这一轮结束后再安装。");
    const [install, later] = Array.from(prompt.querySelectorAll("button"));
    expect([install.textContent, install.disabled, later.disabled]).toEqual(["立即更新", true, false]);
    expect(document.activeElement).toBe(later);
  });

  test.each([
    ["300", ""],
    ["379.5", ""],
    ["380", "380px"],
    ["512", "512px"],
  ])("a stored conversation width of %s gives %j beside the video", async (stored, expected) => {
    localStorage.setItem("mirelo-zandit.video-split-width", stored);
    mountFrame("/");
    await advance(50);
    act(() => conversation.props!.onOpenVideo("analysis:1", 0));
    const view = host!.querySelector<HTMLElement>(".task3-coach-view")!;
    expect(view.getAttribute("data-video-open")).toBe("true");
    expect(view.style.getPropertyValue("--task3-conversation-width")).toBe(expected);
  });
});

describe("release notice", () => {
  test("shows the first three items of the release, in the interface language", () => {
    const items = [1, 2, 3, 4, 5].map((n) => ({ type: "new" as const, zh: `第 ${n} 项`, en: `Item ${n}` }));
    host = document.createElement("div");
    root = createRoot(host);
    act(() => root!.render(<ReleaseNotice entry={{ version: "9.9.9", date: "2026-12-14", items }} onDismiss={() => {}} onOpenFullLog={() => {}} />));
    expect(Array.from(host.querySelectorAll(".task3-release-notice__text")).map((el) => el.textContent)).toEqual(["第 1 项", "第 2 项", "第 3 项"]);
  });
});

describe("error screens", () => {
  function renderThrowing(Boundary: (props: { children: ReactNode }) => ReactNode) {
    const state = { broken: true };
    function Page() {
      if (state.broken) throw new Error("render failed");
      return <p>page is back</p>;
    }
    vi.spyOn(console, "error").mockImplementation(() => {});
    host = document.createElement("div");
    root = createRoot(host);
    act(() =>
      root!.render(
        <Boundary>
          <Page />
        </Boundary>,
      ),
    );
    return state;
  }

  test.each([
    ["route", RouteErrorBoundary as never, ["页面出现问题", "这个页面出错了。重试通常可以解决；如果反复出现，请重启应用。"]],
    ["global", GlobalErrorBoundary as never, ["应用出现问题", "应用遇到了意外问题，你可以重试。", "如果重试没有用，请重启应用。"]],
  ])("the %s error screen explains and retries", (_name, Boundary, texts) => {
    const state = renderThrowing(Boundary);
    const alert = host!.querySelector('[role="alert"]')!;
    expect(Array.from(alert.querySelectorAll("p")).map((el) => el.textContent)).toEqual(texts);
    expect(console.error).toHaveBeenCalled();
    state.broken = false;
    act(() => host!.querySelector("button")!.click());
    expect(host!.textContent).toBe("page is back");
  });
});
