// A form's action runs once at a time: clicks that land before React has redrawn the disabled button
// (several in one task) must not send the same request again.
import { useCallback, useRef } from "react";

/** Wraps actions so a call made while an earlier one is still running is dropped. */
export function useOneAtATime(): <T extends unknown[]>(action: (...args: T) => Promise<void>) => (...args: T) => Promise<void> {
  const running = useRef(false);
  return useCallback(
    <T extends unknown[]>(action: (...args: T) => Promise<void>) =>
      async (...args: T) => {
        if (running.current) return;
        running.current = true;
        try {
          await action(...args);
        } finally {
          running.current = false;
        }
      },
    [],
  );
}
