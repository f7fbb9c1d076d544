// A provider profile's OAuth or device-code authorisation, shared by settings and onboarding: the
// operation as last read, the calls that move it, and the read 900 ms after each new record until it ends.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  authorizeProviderProfile,
  cancelProviderAuthOperation,
  getProviderAuthOperation,
  retryProviderAuthOperation,
  submitProviderAuthInput,
  takeProviderAuthResult,
} from "../services/api";
import { isAuthTerminal } from "../services/providerProfiles";
import { startPolling } from "../lib/polling";
import type { AuthOperation } from "../services/responses";

export const AUTH_POLL_MS = 900;

export type { AuthOperation };

export interface AuthorizationHandlers {
  /** Reads and endings count only while true (default true). */
  enabled?: boolean;
  /** The operation succeeded; `take` stores its result on the profile (and rejects when that fails). */
  onSucceeded: (take: () => Promise<void>) => void;
  /** The operation ended without success (failed, denied, cancelled, timed out). */
  onEnded?: (operation: AuthOperation) => void;
  /** A read of the operation failed; the reads go on while enabled. */
  onReadFailed: () => void;
}

export interface Authorization {
  operation: AuthOperation | null;
  /** Starts authorising the profile; rejects when the service refuses. */
  start: (profileId: number) => Promise<void>;
  /** Answers the operation's prompt; rejects when the answer is refused. */
  submit: (promptId: string, value: string) => Promise<void>;
  cancel: () => Promise<void>;
  retry: () => Promise<void>;
  clear: () => void;
}

export function useProviderAuthorization(handlers: AuthorizationHandlers): Authorization {
  const [operation, setOperation] = useState<AuthOperation | null>(null);
  const profile = useRef<number | null>(null);
  const latest = useRef(handlers);
  latest.current = handlers;
  const enabled = handlers.enabled ?? true;
  const ended = useRef<string | null>(null);

  // A new record restarts the wait: the next read comes 900 ms after it.
  useEffect(() => {
    if (!enabled || !operation || isAuthTerminal(operation)) return;
    const id = operation.id;
    return startPolling(
      (signal) =>
        getProviderAuthOperation(id)
          .then((next) => !signal.aborted && setOperation(next))
          .catch(() => !signal.aborted && latest.current.onReadFailed()),
      AUTH_POLL_MS,
    );
  }, [operation, enabled]);

  // Each ending is handled once, whichever call brought the record (a retried operation may end again).
  useEffect(() => {
    if (!enabled || !operation) return;
    if (!isAuthTerminal(operation)) {
      ended.current = null;
      return;
    }
    if (ended.current === operation.id) return;
    ended.current = operation.id;
    const profileId = profile.current;
    if (operation.status === "succeeded" && profileId !== null) {
      latest.current.onSucceeded(() => takeProviderAuthResult(profileId, operation.id).then(() => undefined));
    } else latest.current.onEnded?.(operation);
  }, [operation, enabled]);

  const start = useCallback(async (profileId: number) => {
    const next = await authorizeProviderProfile(profileId);
    profile.current = profileId;
    ended.current = null;
    setOperation(next);
  }, []);
  const move = useCallback(
    (call: (id: string) => Promise<AuthOperation>) => async () => {
      if (!operation) return;
      setOperation(await call(operation.id));
    },
    [operation],
  );
  const submit = useCallback((promptId: string, value: string) => move((id) => submitProviderAuthInput(id, promptId, value))(), [move]);
  const clear = useCallback(() => setOperation(null), []);

  return { operation, start, submit, cancel: move(cancelProviderAuthOperation), retry: move(retryProviderAuthOperation), clear };
}
