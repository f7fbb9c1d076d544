// Finds the models of a custom provider as its address and key are typed (debounced, aborted on change).
import { useCallback, useEffect, useRef, useState } from "react";
import type { DiscoveryResult } from "../services/api";
import { useT, type TextKey } from "../services/i18n";
import type { CustomProviderKind } from "../services/providerProfiles";

export interface DiscoveryState {
  models: Record<string, unknown>[];
  state: "idle" | "loading" | "loaded" | "manual";
  /** What to tell the user, kept as its key: worded when drawn, in the language shown then. */
  note: TextKey | null;
  error: boolean;
  needsProtocolChoice: boolean;
  protocolConfirmed: boolean;
  kind: CustomProviderKind;
}

const IDLE: DiscoveryState = {
  models: [],
  state: "idle",
  note: null,
  error: false,
  needsProtocolChoice: false,
  protocolConfirmed: false,
  kind: "custom_openai_compatible",
};

export const DISCOVERY_DEBOUNCE_MS = 500;

export function useCustomModelDiscovery(input: {
  enabled: boolean;
  baseUrl: string;
  apiKey: string;
  discover: (req: { base_url: string; api_key: string }, signal: AbortSignal) => Promise<Pick<DiscoveryResult, "models"> & { protocol?: string }>;
}) {
  const t = useT();
  const [state, setState] = useState<DiscoveryState>(IDLE);
  const [counter, setCounter] = useState(0);
  const discoverRef = useRef(input.discover);
  discoverRef.current = input.discover;
  const { enabled, baseUrl, apiKey, discover } = input;

  useEffect(() => {
    const url = baseUrl.trim();
    if (!enabled || !url || !apiKey.trim()) return;
    const controller = new AbortController();
    const timer = setTimeout(() => {
      setState((s) => ({ ...s, state: "loading", note: null, error: false }));
      discoverRef
        .current({ base_url: url, api_key: apiKey }, controller.signal)
        .then((answer) => {
          if (controller.signal.aborted) return;
          const models = answer.models;
          setState((s) => ({
            ...s,
            kind: answer.protocol === "anthropic-messages" ? "custom_anthropic_compatible" : "custom_openai_compatible",
            protocolConfirmed: true,
            models,
            state: models.length > 0 ? "loaded" : "manual",
            note: models.length > 0 ? null : "settings.provider.discovery.emptyModels",
          }));
        })
        .catch(() => {
          if (controller.signal.aborted) return;
          setState((s) => ({
            ...s,
            models: [],
            needsProtocolChoice: true,
            protocolConfirmed: false,
            state: "manual",
            error: true,
            note: "settings.provider.discovery.protocolFailed",
          }));
        });
    }, DISCOVERY_DEBOUNCE_MS);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [enabled, baseUrl, apiKey, discover, counter]);

  const reset = useCallback(() => setState((s) => ({ ...IDLE, kind: s.kind })), []);
  const refresh = useCallback(() => setCounter((n) => n + 1), []);
  const confirmProtocol = useCallback((kind: CustomProviderKind) => setState((s) => ({ ...s, kind, protocolConfirmed: true })), []);
  const enterManualMode = useCallback(() => setState((s) => ({ ...s, state: "manual", note: null })), []);
  return { ...state, message: state.note ? t(state.note) : "", reset, refresh, confirmProtocol, enterManualMode };
}
