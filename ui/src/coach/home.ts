// The coach home's greeting and suggestion chips. Pure.
import type { TextKey } from "../services/i18n";
const PERIODS = [
  [5, "lateNight"],
  [11, "morning"],
  [14, "noon"],
  [18, "afternoon"],
  [24, "evening"],
] as const;

/** The greeting key for a local time: the first of a pair on even days of the month, the second on odd. */
export function greetingKey(now: Date): TextKey {
  const hour = now.getHours();
  const period = PERIODS.find(([until]) => hour < until)?.[1] ?? "evening";
  return `coach.home.greeting.${period}${now.getDate() % 2 === 0 ? 1 : 2}`;
}

export const SUGGESTION_CHIPS: ReadonlyArray<{ id: string; label: TextKey; prompt: TextKey }> = [
  { id: "review-latest", label: "coach.home.chip.reviewLatestLabel", prompt: "coach.home.chip.reviewLatestPrompt" },
  { id: "progress", label: "coach.home.chip.progressLabel", prompt: "coach.home.chip.progressPrompt" },
  { id: "weakness", label: "coach.home.chip.weaknessLabel", prompt: "coach.home.chip.weaknessPrompt" },
];
