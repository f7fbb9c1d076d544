// Small state and logic shared by several screens.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { getKovaaKLocalDirectories, type DiscoveryResult } from "../services/api";
import { isDesktopRuntime } from "./bridge";
import { Notice } from "./kit";
import { usePolling } from "../lib/polling";
import { t, useT } from "../services/i18n";

// ---- coach-run-active flag ----

let coachRunActive = false;
const runSubscribers = new Set<() => void>();

export function getCoachRunActive(): boolean {
  return coachRunActive;
}

export function setCoachRunActive(value: boolean): void {
  if (value === coachRunActive) return;
  coachRunActive = value;
  for (const fn of Array.from(runSubscribers)) fn();
}

export function subscribeCoachRunActive(fn: () => void): () => void {
  runSubscribers.add(fn);
  return () => {
    runSubscribers.delete(fn);
  };
}

export function useCoachRunActive(): boolean {
  return useSyncExternalStore(subscribeCoachRunActive, getCoachRunActive, () => false);
}

// ---- KovaaK's install guide ----

export function shouldShowKovaakInstallGuide(answer: unknown): boolean {
  const stats = (answer as { stats?: { source?: unknown } } | null)?.stats;
  return stats?.source === "unavailable";
}

const GUIDE_RECHECK_MS = 30000;

export function useKovaakInstallGuide(): boolean {
  const [show, setShow] = useState(false);
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let live = true;
    const check = () => {
      getKovaaKLocalDirectories()
        .then((answer) => live && setShow(shouldShowKovaakInstallGuide(answer)))
        .catch(() => live && setShow(false));
    };
    check();
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      live = false;
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, []);
  usePolling(
    (signal) =>
      getKovaaKLocalDirectories()
        .then((answer) => !signal.aborted && setShow(shouldShowKovaakInstallGuide(answer)))
        .catch(() => !signal.aborted && setShow(false)),
    GUIDE_RECHECK_MS,
    { enabled: show },
  );
  return show;
}

export const KOVAAK_STORE_URL: string = import.meta.env?.VITE_MZ_KOVAAK_STORE_URL || "https://store.steampowered.com/app/824270/";

export function KovaakInstallGuideCard({ variant = "hero" }: { variant?: "hero" | "notice" }) {
  const tr = useT();
  const body = (
    <>
      <p>
        {tr("kovaak.guide.body")}{" "}
        <a href={KOVAAK_STORE_URL} target="_blank" rel="noopener noreferrer">{tr("kovaak.guide.storeLink")}</a>
      </p>
      <p className="kovaak-install-guide-hint">{tr("kovaak.guide.hint")}</p>
    </>
  );
  if (variant === "notice") return <Notice tone="info" title={tr("kovaak.guide.title")}>{body}</Notice>;
  return (
    <aside className="task6-kovaak-guide">
      <strong>{tr("kovaak.guide.title")}</strong>
      {body}
    </aside>
  );
}

// ---- provider profiles ----

export const OFFICIAL_RELAY_PROVIDER_ID = "mirelo-zandit-relay";
export type CustomProviderKind = "custom_openai_compatible" | "custom_anthropic_compatible";
const AUTH_TERMINAL = new Set(["succeeded", "failed", "cancelled", "timed_out"]);

export function isCustomProviderKind(kind: unknown): kind is CustomProviderKind {
  return kind === "custom_openai_compatible" || kind === "custom_anthropic_compatible";
}

export function isOfficialRelayProfile(profile: { kind?: unknown; provider_id?: unknown } | null | undefined): boolean {
  return !!profile && !isCustomProviderKind(profile.kind) && profile.provider_id === OFFICIAL_RELAY_PROVIDER_ID;
}

export function officialRelayProviderLabel(): string {
  return t("member.provider.relayLabel");
}

export function firstAuthMode(modes: unknown): string {
  const list = Array.isArray(modes) ? modes.filter((m): m is string => typeof m === "string") : [];
  if (list.includes("api_key")) return "api_key";
  if (list.includes("oauth")) return "oauth";
  return list[0] ?? "api_key";
}

export function isAuthTerminal(operation: { status?: unknown } | null | undefined): boolean {
  return typeof operation?.status === "string" && AUTH_TERMINAL.has(operation.status);
}

export interface DiscoveryState {
  models: Record<string, unknown>[];
  state: "idle" | "loading" | "loaded" | "manual";
  message: string;
  error: boolean;
  needsProtocolChoice: boolean;
  protocolConfirmed: boolean;
  kind: CustomProviderKind;
}

const IDLE: DiscoveryState = {
  models: [],
  state: "idle",
  message: "",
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
      setState((s) => ({ ...s, state: "loading", message: "", error: false }));
      discoverRef
        .current({ base_url: url, api_key: apiKey }, controller.signal)
        .then((answer) => {
          if (controller.signal.aborted) return;
          const models = Array.isArray(answer.models) ? answer.models : [];
          setState((s) => ({
            ...s,
            kind: answer.protocol === "anthropic-messages" ? "custom_anthropic_compatible" : "custom_openai_compatible",
            protocolConfirmed: true,
            models,
            state: models.length > 0 ? "loaded" : "manual",
            message: models.length > 0 ? "" : t("settings.provider.discovery.emptyModels"),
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
            message: t("settings.provider.discovery.protocolFailed"),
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
  const enterManualMode = useCallback(() => setState((s) => ({ ...s, state: "manual", message: "" })), []);
  return { ...state, reset, refresh, confirmProtocol, enterManualMode };
}
