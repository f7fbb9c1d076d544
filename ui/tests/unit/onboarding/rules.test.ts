import { expect, test } from "vitest";
import { captureReady, isStepTwoOpen } from "../../../src/onboarding/rules";

const ready = { availability: "available", platform_supported: true, raw_input_permission: "granted", capture_enabled: true, runtime_health: "healthy" };

test.each([
  ["shell on, runtime ready", { enabled: true }, ready, true],
  ["permission not asked yet still counts", { enabled: true }, { ...ready, raw_input_permission: "prompt" }, true],
  ["the shell said off", { enabled: false }, ready, false],
  ["no answer from the shell", null, ready, false],
  ["raw input denied", { enabled: true }, { ...ready, raw_input_permission: "denied" }, false],
  ["runtime still reports capture off", { enabled: true }, { ...ready, capture_enabled: false }, false],
  ["runtime unhealthy", { enabled: true }, { ...ready, runtime_health: "unavailable" }, false],
  ["platform unsupported", { enabled: true }, { ...ready, platform_supported: false }, false],
  ["capture status unavailable", { enabled: true }, { ...ready, availability: "unavailable" }, false],
])("capture counts as on: %s", (_name, switched, status, expected) => {
  expect(captureReady(switched, status)).toBe(expected);
});

test.each([
  [{ saving: false, desktop: true, optIn: true, ready: true, memberReady: false }, true],
  [{ saving: false, desktop: true, optIn: true, ready: false, memberReady: true }, true],
  [{ saving: true, desktop: true, optIn: true, ready: true, memberReady: false }, false],
  [{ saving: false, desktop: false, optIn: true, ready: true, memberReady: false }, false],
  [{ saving: false, desktop: true, optIn: false, ready: true, memberReady: false }, false],
  [{ saving: false, desktop: true, optIn: true, ready: false, memberReady: false }, false],
])("finish button enabled for %j: %s", (state, expected) => {
  expect(isStepTwoOpen(state)).toBe(expected);
});
