import { afterEach, describe, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

// A new user's world: one provider with two models, nothing saved yet; the test answers "ready"
// or a failure as each case asks.
const api = vi.hoisted(() => ({
  getProviderCatalog: vi.fn(async () => ({
    providers: [
      {
        provider_id: "acme",
        provider_name: "Acme",
        auth_modes: ["api_key"],
        models: [
          { model_id: "m1", model_name: "Model One" },
          { model_id: "m2", model_name: "Model Two" },
        ],
      },
    ],
  })),
  getProviderAuthCapabilities: vi.fn(async () => ({ providers: [] })),
  getDefaultProviderStatus: vi.fn(async () => ({ status: "missing", profile_id: null })),
  listProviderProfiles: vi.fn(async () => ({ profiles: [] })),
  createProviderProfile: vi.fn(async () => ({ id: 5 })),
  updateProviderProfile: vi.fn(async () => ({ id: 5 })),
  testProviderProfile: vi.fn(async () => ({ status: "ready" }) as { status: string; message?: string }),
  discoverCustomProviderModels: vi.fn(async () => ({ models: [] })),
  authorizeProviderProfile: vi.fn(),
  cancelProviderAuthOperation: vi.fn(),
  getProviderAuthOperation: vi.fn(),
  retryProviderAuthOperation: vi.fn(),
  submitProviderAuthInput: vi.fn(),
  takeProviderAuthResult: vi.fn(),
}));
vi.mock("../../../src/services/api", () => api);

import { useProviderConnection } from "../../../src/onboarding/useProviderConnection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let hook: ReturnType<typeof useProviderConnection>;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

async function mount() {
  function Probe() {
    hook = useProviderConnection();
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root!.render(<Probe />));
}

describe("the connection status after a test", () => {
  // Whatever the last test said, another model (or the same one chosen again) asks for a new test.
  test.each([
    ["ready", { status: "ready" }, "m2"],
    ["ready", { status: "ready" }, "m1"],
    ["failed", { status: "failed", message: "bad key" }, "m2"],
  ])("after a %s test (%j), choosing model %s makes it idle with no message", async (after, answer, next) => {
    api.testProviderProfile.mockResolvedValueOnce(answer);
    await mount();
    expect(hook.status).toBe("idle");
    await act(async () => hook.chooseProvider("acme"));
    await act(async () => hook.chooseModel("m1"));
    await act(async () => hook.setApiKey("sk-1"));
    await act(async () => hook.testConnection());
    expect(hook.status).toBe(after);
    expect(hook.statusLine).not.toBeNull();
    await act(async () => hook.chooseModel(next));
    expect(hook.status).toBe("idle");
    expect(hook.ready).toBe(false);
    expect(hook.statusLine).toBeNull();
    expect(hook.model).toBe(next);
  });
});
