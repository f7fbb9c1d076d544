// Facts about provider profiles that settings, onboarding and the coach's model picker share.
import { t } from "./i18n";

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
