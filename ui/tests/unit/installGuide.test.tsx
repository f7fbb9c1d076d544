import { afterEach, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const api = vi.hoisted(() => ({ getKovaaKLocalDirectories: vi.fn() }));
vi.mock("../../src/services/api", async (importOriginal) => ({ ...(await importOriginal<typeof import("../../src/services/api")>()), ...api }));
const { useKovaakInstallGuide } = await import("../../src/kit/KovaakInstallGuide");

let root: Root | null = null;
let hidden = false;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  hidden = false;
});

const folders = (source: string) => ({ stats: { path: null, matching_files: "no_matching_files", matching_file_count: 0, source } });
const setHidden = (value: boolean) =>
  act(() => {
    hidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  });

test("the guide reads the folders at mount, on focus and on each visibility change, and every 30 s only while shown", async () => {
  vi.useFakeTimers();
  vi.stubGlobal("__MZ_IPC__", { invoke: vi.fn(), listen: vi.fn() });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  api.getKovaaKLocalDirectories.mockResolvedValue(folders("unavailable"));
  let shown = false;
  function Probe() {
    shown = useKovaakInstallGuide();
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root!.render(<Probe />));
  const reads = () => api.getKovaaKLocalDirectories.mock.calls.length;
  expect([reads(), shown]).toEqual([1, true]);

  await act(async () => vi.advanceTimersByTimeAsync(30000));
  expect(reads()).toBe(2);
  await act(async () => window.dispatchEvent(new Event("focus")));
  expect(reads()).toBe(3);
  setHidden(true);
  setHidden(false);
  await act(async () => vi.advanceTimersByTimeAsync(0));
  expect(reads()).toBe(5);

  // Found: the guide goes and the 30 s reads stop; focus still reads.
  api.getKovaaKLocalDirectories.mockResolvedValue(folders("steam_library"));
  await act(async () => window.dispatchEvent(new Event("focus")));
  expect([reads(), shown]).toEqual([6, false]);
  await act(async () => vi.advanceTimersByTimeAsync(120000));
  expect(reads()).toBe(6);
});
