import { t } from "../services/i18n";

export type ConnectionStatus = "loading" | "idle" | "testing" | "authorizing" | "ready" | "failed";
type Json = Record<string, unknown> | null | undefined;

export function authModeText(mode: string): string {
  if (mode === "api_key") return "API Key";
  if (mode === "oauth") return t("onboarding.authMode.oauth");
  return t("onboarding.authMode.env");
}

/** Capture counts as switched on only when the shell said so and the local runtime reports it ready. */
export function captureReady(switched: Json, status: Json): boolean {
  return (
    switched?.enabled === true &&
    status?.availability === "available" &&
    status.platform_supported === true &&
    status.raw_input_permission !== "denied" &&
    status.capture_enabled === true &&
    status.runtime_health !== "unavailable"
  );
}

export function isStepTwoOpen(s: { saving: boolean; desktop: boolean; optIn: boolean; ready: boolean; memberReady: boolean }): boolean {
  return !s.saving && s.desktop && s.optIn && (s.ready || s.memberReady);
}
