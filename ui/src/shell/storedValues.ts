// Values the frame keeps in storage: analyses already handed to the coach, the last coach session.
import { t } from "../services/i18n";
import { ANALYSIS_AUTO_TEACH_KEY, LAST_COACH_SESSION_KEY } from "../platform/names";

export function buildAnalysisAutoTeachContent(ref: string): string {
  return t("coach.draft.autoTeach", { ref });
}

type StorageLike = Pick<Storage, "getItem" | "setItem"> | null | undefined;

export function readAutoTaughtAnalyses(storage: StorageLike): Set<string> {
  try {
    const list = JSON.parse(storage?.getItem(ANALYSIS_AUTO_TEACH_KEY) ?? "[]") as unknown;
    return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

export function markAnalysisAutoTaught(storage: StorageLike, ref: string): void {
  try {
    const set = readAutoTaughtAnalyses(storage);
    set.add(ref);
    storage?.setItem(ANALYSIS_AUTO_TEACH_KEY, JSON.stringify(Array.from(set)));
  } catch {
    // skipped
  }
}

export function readLastCoachSessionId(storage: StorageLike): number | undefined {
  try {
    const raw = storage?.getItem(LAST_COACH_SESSION_KEY);
    if (!raw || !/^\d+$/.test(raw)) return undefined;
    const n = Number(raw);
    return Number.isSafeInteger(n) && n > 0 ? n : undefined;
  } catch {
    return undefined;
  }
}

export function writeLastCoachSessionId(storage: StorageLike, id: number): void {
  try {
    storage?.setItem(LAST_COACH_SESSION_KEY, String(id));
  } catch {
    // skipped
  }
}
