import { readLocal, writeLocal } from "../platform/storage";
import { ONBOARDING_FLAG_KEY } from "../platform/names";

export function readCachedOnboardingFlag(): "1" | "0" | null {
  const value = readLocal(ONBOARDING_FLAG_KEY);
  return value === "1" || value === "0" ? value : null;
}

export function writeCachedOnboardingFlag(completed: boolean): void {
  writeLocal(ONBOARDING_FLAG_KEY, completed ? "1" : "0");
}
