import { afterEach, describe, expect, test, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { RuntimeGate } from "../../src/shell/RuntimeGate";
import { revealShellWindow, START_FALLBACK_MS, startScriptSource } from "../../src/shell/startScript";
import { installIpc, removeIpc } from "./helpers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ENTRY = "/assets/main-test.js";

// The page runs the script from its source text, so the tests do too.
function runStartScript(): void {
  (0, eval)(startScriptSource(ENTRY));
}

function bundlesStarted(): string[] {
  return [...document.head.querySelectorAll("script[type=module]")].map((s) => s.getAttribute("src") ?? "");
}

// The engine's side: paint reports (where the engine has them) and animation frames.
let paintObservers: (() => void)[] = [];
let frames: FrameRequestCallback[] = [];
function stubEngine(paintReports: boolean): void {
  class FakePerformanceObserver {
    static supportedEntryTypes = paintReports ? ["mark", "measure", "paint"] : ["mark", "measure"];
    constructor(private readonly callback: () => void) {}
    observe(options: { type: string; buffered: boolean }) {
      if (options.type === "paint" && options.buffered) paintObservers.push(this.callback);
    }
  }
  vi.stubGlobal("PerformanceObserver", FakePerformanceObserver);
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
}
// Paints the start screen: the frame's callbacks run, then the paint is reported.
function paint(): void {
  const due = frames;
  frames = [];
  due.forEach((callback) => callback(0));
  paintObservers.forEach((callback) => callback());
}

let gate: Root | null = null;
function mountGate(): void {
  gate = createRoot(document.createElement("div"));
  act(() => gate!.render(createElement(RuntimeGate, null, null)));
}

afterEach(() => {
  act(() => gate?.unmount());
  gate = null;
  removeIpc();
  delete window.__MZ_REVEAL__;
  document.head.innerHTML = "";
  document.documentElement.classList.remove("mz-window-rounded");
  paintObservers = [];
  frames = [];
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function setUp(paintReports: boolean, answer: (command: string) => unknown) {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  stubEngine(paintReports);
  return installIpc((command) => answer(command));
}

describe("the page's start script", () => {
  test.each([
    ["reported by the engine", true],
    ["seen from an animation frame", false],
  ])("in a browser the bundle starts after the paint %s, and nothing is asked of a shell", async (_, paintReports) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    stubEngine(paintReports);
    runStartScript();
    expect(bundlesStarted()).toEqual([]);
    paint();
    await vi.advanceTimersByTimeAsync(0);
    expect(bundlesStarted()).toEqual([ENTRY]);
    expect(document.documentElement.classList.contains("mz-window-rounded")).toBe(false);
  });

  test.each([
    ["reported by the engine", true],
    ["seen from an animation frame (an engine without paint reports)", false],
  ])("in the shell the window is shown and focused first, and the bundle starts once, after the paint %s", async (_, paintReports) => {
    const ipc = setUp(paintReports, () => null);
    runStartScript();
    expect(document.documentElement.classList.contains("mz-window-rounded")).toBe(true);
    expect(ipc.invoke.mock.calls).toEqual([["plugin:window|show", { label: "main" }]]);
    await vi.advanceTimersByTimeAsync(0);
    expect(ipc.invoke.mock.calls.map((c) => c[0])).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
    expect(bundlesStarted()).toEqual([]); // nothing painted yet
    paint();
    // A frame's callbacks run before it is drawn: the bundle waits for the task after it.
    expect(bundlesStarted()).toEqual(paintReports ? [ENTRY] : []);
    await vi.advanceTimersByTimeAsync(0);
    expect(bundlesStarted()).toEqual([ENTRY]);
    paint();
    await vi.advanceTimersByTimeAsync(START_FALLBACK_MS);
    expect(bundlesStarted()).toEqual([ENTRY]);
  });

  test.each([
    ["the window cannot be shown", 0, () => Promise.reject("no window")],
    ["nothing is ever painted (the page stays hidden)", START_FALLBACK_MS, () => null],
  ])("the bundle still starts when %s", async (_, startsAfterMs, answer) => {
    setUp(true, answer);
    runStartScript();
    if (startsAfterMs > 0) {
      await vi.advanceTimersByTimeAsync(startsAfterMs - 1);
      expect(bundlesStarted()).toEqual([]);
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(bundlesStarted()).toEqual([ENTRY]);
  });

  // The start-up gate mounts after the start script, or (dev server, tests) without it.
  test.each([
    ["after the script showed the window, the gate asks nothing more", true, () => null, ["plugin:window|show", "plugin:window|set_focus"]],
    [
      "after the shell refused the script's show, the gate asks again",
      true,
      (n: number) => (n === 1 ? Promise.reject("no window") : null),
      ["plugin:window|show", "plugin:window|show", "plugin:window|set_focus"],
    ],
    ["without the script, the gate rounds, shows and focuses the window", false, () => null, ["plugin:window|show", "plugin:window|set_focus"]],
  ])("%s", async (_, withScript, answer: (n: number) => unknown, asked) => {
    let shows = 0;
    const ipc = setUp(true, (command) => (command === "plugin:window|show" ? answer(++shows) : null));
    if (withScript) runStartScript();
    await vi.advanceTimersByTimeAsync(0);
    mountGate();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(ipc.invoke.mock.calls.map((c) => c[0]).filter((c) => c.startsWith("plugin:window|"))).toEqual(asked);
    expect(document.documentElement.classList.contains("mz-window-rounded")).toBe(true);
    expect(await window.__MZ_REVEAL__).toBe(true);
  });

  test("outside the shell nothing is asked and the page stays square", () => {
    expect(revealShellWindow()).toBeNull();
    mountGate();
    expect(document.documentElement.classList.contains("mz-window-rounded")).toBe(false);
  });
});
