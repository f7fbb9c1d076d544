// Start-up sequence of the app frame: onboarding routing and automatic capture, each on a retry schedule.
import { useEffect, useLayoutEffect, useState } from "react";
import { getProductState } from "./api";
import { enableDesktopCaptureAutomatically, isDesktopRuntime } from "../platform/bridge";
import { logFrontendError } from "./frontendLog";
import { readCachedOnboardingFlag, writeCachedOnboardingFlag } from "./onboardingFlag";
import { isCoachRoute } from "./routes";

export const STARTUP_MAX_ATTEMPTS = 10;

export function retryDelayMs(failedAttempt: number): number {
  return Math.min(1000 * 2 ** failedAttempt, 30000);
}

/**
 * Runs `attempt` until it succeeds or has failed STARTUP_MAX_ATTEMPTS times, waiting the retry schedule
 * between tries. Returns a cancel function; nothing is called after cancelling.
 */
export function runWithRetry(attempt: () => Promise<void>, onGiveUp: (lastError: unknown) => void): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = (n: number) => {
    attempt().catch((error: unknown) => {
      if (cancelled) return;
      if (n + 1 >= STARTUP_MAX_ATTEMPTS) {
        onGiveUp(error);
        return;
      }
      timer = setTimeout(() => run(n + 1), retryDelayMs(n));
    });
  };
  run(0);
  return () => {
    cancelled = true;
    if (timer !== null) clearTimeout(timer);
  };
}

// One fast redirect per page load.
let redirectLatch = false;

export function resetStartupForTest(): void {
  redirectLatch = false;
}

export function useStartupSequence(pathname: string, navigate: (to: string, o?: { replace?: boolean }) => void) {
  const [resolved, setResolved] = useState(false);
  const [onboardingCompleted, setOnboardingCompleted] = useState(false);
  const onCoach = isCoachRoute(pathname);

  useLayoutEffect(() => {
    if (!onCoach || resolved || redirectLatch) return;
    if (readCachedOnboardingFlag() === "0") {
      redirectLatch = true;
      navigate("/onboarding", { replace: true });
    }
  }, [onCoach, resolved, navigate]);

  useEffect(() => {
    if (!onCoach) return;
    let live = true;
    const cancel = runWithRetry(
      async () => {
        const state = await getProductState();
        if (!live) return;
        const available = state.availability === "available";
        if (available) writeCachedOnboardingFlag(state.onboarding_completed);
        if (available && !state.onboarding_completed) {
          navigate("/onboarding", { replace: true });
          return;
        }
        setOnboardingCompleted(state.onboarding_completed);
        setResolved(true);
      },
      (error) => {
        if (!live) return;
        const message = error instanceof Error ? error.message : String(error);
        console.warn(`[appshell] getProductState failed 10 times; proceeding with the default route: ${message}`);
        logFrontendError("startup-route", `getProductState failed 10 times; proceeding: ${message}`);
        setOnboardingCompleted(false);
        setResolved(true);
      },
    );
    return () => {
      live = false;
      cancel();
    };
  }, [onCoach, navigate]);

  useEffect(() => {
    if (!onCoach || !isDesktopRuntime()) return;
    return runWithRetry(
      async () => {
        const state = await getProductState();
        if (state.availability === "available" && !state.onboarding_completed) return;
        await enableDesktopCaptureAutomatically();
      },
      () => {},
    );
  }, [onCoach]);

  return { resolved, onboardingCompleted };
}
