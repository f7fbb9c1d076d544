import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

// The sign-in talks to the local services and the shell only through these; a new user's world
// answers "not signed in" and "still waiting".
const api = vi.hoisted(() => ({
  startMemberLogin: vi.fn(async () => ({ ok: true, login_url: "https://member.example.test/login" })),
  pollMemberLogin: vi.fn(async () => ({ outcome: "pending" })),
  fetchMemberStatus: vi.fn(async () => ({ ok: true, logged_in: false })),
  exchangeMemberTicket: vi.fn(async () => ({ ok: false, code: "network" })),
  testMemberConnection: vi.fn(async () => ({ ok: true })),
}));
vi.mock("../../../src/services/api", () => api);
vi.mock("../../../src/onboarding/links", () => ({ openProviderUrl: vi.fn(async () => true) }));
vi.mock("../../../src/platform/bridge", async (original) => ({
  ...(await original<typeof import("../../../src/platform/bridge")>()),
  listenDesktop: vi.fn(async () => () => {}),
  getCurrentDeepLinks: vi.fn(async () => []),
}));

import { useMemberSignIn } from "../../../src/onboarding/memberSignIn";
import { peekPendingDeepLink } from "../../../src/services/signInLinks";
import { PENDING_DEEP_LINK_KEY } from "../../../src/platform/names";
import { noteMemberLoginStarted } from "../../../src/services/memberLogin";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const LINK = "mirelozandit://auth?scene=login&ticket=T&dc=D";
const T0 = Date.parse("2026-12-14T10:00:00Z");

let root: Root | null = null;
beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  for (const fn of Object.values(api)) fn.mockClear();
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  localStorage.clear();
  vi.useRealTimers();
});

let shown: ReturnType<typeof useMemberSignIn> | null = null;
function mount() {
  function Probe() {
    shown = useMemberSignIn(true, true);
    return null;
  }
  root = createRoot(document.createElement("div"));
  act(() => root!.render(<Probe />));
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("while the onboarding waits for the browser sign-in", () => {
  test("the sign-in poll runs every 3 s and the member status every 5 s", async () => {
    mount();
    await advance(0);
    const statusAtStart = api.fetchMemberStatus.mock.calls.length;
    await advance(2999);
    expect(api.pollMemberLogin).toHaveBeenCalledTimes(0);
    await advance(1);
    expect(api.pollMemberLogin).toHaveBeenCalledTimes(1);
    await advance(3000);
    expect(api.pollMemberLogin).toHaveBeenCalledTimes(2);
    await advance(9000); // 15 s in all
    expect(api.pollMemberLogin).toHaveBeenCalledTimes(5);
    expect(api.fetchMemberStatus.mock.calls.length - statusAtStart).toBe(3);
  });

  test("a poll that has not answered yet is not sent again", async () => {
    api.pollMemberLogin.mockImplementationOnce(() => new Promise((resolve) => setTimeout(() => resolve({ outcome: "pending" }), 7000)));
    mount();
    await advance(9000); // ticks at 3 and 6 s meet the first call still running
    expect(api.pollMemberLogin).toHaveBeenCalledTimes(1);
    await advance(3000); // answered at 10 s: the 12 s tick sends again
    expect(api.pollMemberLogin).toHaveBeenCalledTimes(2);
  });

  // Only "no_pending" (no sign-in was started) is quiet; every other reason to stop is shown as sent.
  test.each([
    ["expired", "The sign-in link expired."],
    ["denied", "The sign-in was refused."],
    ["", "Sign-in stopped."],
    ["no_pending", ""],
  ])("a poll stopped with code %j shows %j", async (code, text) => {
    api.pollMemberLogin.mockImplementation(async () => ({ outcome: "stopped", code, message: code === "no_pending" ? "nothing to finish" : text }));
    mount();
    await advance(3000);
    expect(api.pollMemberLogin).toHaveBeenCalled();
    expect(shown?.message).toBe(text);
    expect(shown?.stage).toBe("waiting");
    api.pollMemberLogin.mockImplementation(async () => ({ outcome: "pending" }));
  });
});

describe("a staged sign-in link on entering the path", () => {
  // The staged link is tried while it has fewer than three failed attempts; at three a new sign-in starts.
  test.each([
    [0, true],
    [2, true],
    [3, false],
    [4, false],
  ])("with %i failed attempts it is exchanged: %j", async (attempts, exchanged) => {
    noteMemberLoginStarted();
    localStorage.setItem(PENDING_DEEP_LINK_KEY, JSON.stringify({ url: LINK, stagedAt: T0 - 1000, attempts }));
    mount();
    await advance(0);
    expect(api.exchangeMemberTicket.mock.calls.length > 0).toBe(exchanged);
    expect(api.startMemberLogin.mock.calls.length > 0).toBe(!exchanged);
  });

  test.each([
    [599_999, true],
    [600_000, true],
    [600_001, false],
  ])("staged %i ms ago it is still held: %j", (age, held) => {
    localStorage.setItem(PENDING_DEEP_LINK_KEY, JSON.stringify({ url: LINK, stagedAt: T0 - age, attempts: 0 }));
    expect(peekPendingDeepLink(T0)?.url ?? null).toBe(held ? LINK : null);
    expect(localStorage.getItem(PENDING_DEEP_LINK_KEY) !== null).toBe(held);
  });
});
