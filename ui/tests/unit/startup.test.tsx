import { afterEach, describe, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { isCoachRoute, normalizePathname, routeClass } from "../../src/services/routes";
import { resetStartupForTest, useStartupSequence } from "../../src/services/startup";
import { resetDesktopRuntimeConnection } from "../../src/services/client";
import { installIpc, jsonResponse, removeIpc } from "./helpers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  removeIpc();
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  resetStartupForTest();
});

describe("route of an address", () => {
  test.each([
    ["/", "/", "coach"],
    ["", "/", "coach"],
    ["/index.html", "/", "coach"],
    ["/s", "/s", "coach"],
    ["/s/", "/s", "coach"],
    ["/s/index.html", "/s", "coach"],
    ["/history/index.html", "/history", "history"],
    ["/history/", "/history", "history"],
    ["/settings/index.html", "/settings", "settings"],
    ["/onboarding/index.html", "/onboarding", "onboarding"],
    ["/account/", "/account", "account"],
    ["/404/index.html", "/404", "other"],
    ["/s/42", "/s/42", "other"],
  ])("%j is %j, class %s", (raw, path, cls) => {
    expect(normalizePathname(raw)).toBe(path);
    expect(routeClass(raw)).toBe(cls);
    expect(isCoachRoute(raw)).toBe(cls === "coach");
  });
});

// Lets the stubbed answers arrive and the effects that follow them run.
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 30)));

describe("start-up sequence", () => {
  function start(pathname: string, productState: unknown) {
    resetDesktopRuntimeConnection();
    const ipc = installIpc((command) => {
      if (command === "desktop_runtime_connection") return { baseUrl: "http://127.0.0.1:1", token: "t", sidecarUrl: "http://127.0.0.1:2" };
      if (command === "desktop_capture_coordinator_set_enabled") return { enabled: true };
      return null;
    });
    const fetchMock = vi.fn(async (url: string) => (new URL(url).pathname === "/api/product-state" ? jsonResponse(200, productState) : jsonResponse(404, {})));
    vi.stubGlobal("fetch", fetchMock);
    const navigate = vi.fn();
    const seen: { resolved: boolean; onboardingCompleted: boolean }[] = [];
    function Probe() {
      seen.push(useStartupSequence(pathname, navigate));
      return null;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(<Probe />));
    const captureCalls = () => ipc.invoke.mock.calls.filter((c) => c[0] === "desktop_capture_coordinator_set_enabled").map((c) => c[1]);
    return { navigate, seen, captureCalls, fetchMock };
  }

  test.each([
    ["/index.html", {}, [{ enabled: true, automatic: true }], null, true],
    ["/s/", { availability: "unavailable" }, [{ enabled: true, automatic: true }], null, true],
    ["/index.html", { availability: "available", onboarding_completed: true }, [{ enabled: true, automatic: true }], null, true],
    ["/index.html", { availability: "available", onboarding_completed: false }, [], "/onboarding", false],
  ])("on %s an answer %j switches capture %j, redirects to %s", async (pathname, state, capture, redirect, resolved) => {
    const run = start(pathname, state);
    await act(() => vi.waitFor(() => expect(run.fetchMock).toHaveBeenCalledTimes(2)));
    await act(() => vi.waitFor(() => expect(run.seen.at(-1)!.resolved || run.navigate.mock.calls.length > 0).toBe(true)));
    await settle();
    expect(run.captureCalls()).toEqual(capture);
    expect(run.navigate.mock.calls.map((c) => c[0])).toEqual(redirect ? [redirect] : []);
    expect(run.seen.at(-1)!.resolved).toBe(resolved);
  });

  test("off the coach routes neither the product state nor capture is touched", async () => {
    const run = start("/history/index.html", {});
    await settle();
    expect(run.fetchMock).not.toHaveBeenCalled();
    expect(run.captureCalls()).toEqual([]);
  });

  test("a cached flag of 0 sends the user to onboarding before any answer", () => {
    localStorage.setItem("mirelo-zandit.onboarding.completed", "0");
    const run = start("/index.html", {});
    expect(run.navigate).toHaveBeenCalledWith("/onboarding", { replace: true });
  });
});
