// The coach's estimate of how long an analysis takes, from recent finished ones.
type Json = Record<string, unknown>;

const FOURTEEN_DAYS_MS = 1209600000;

export function computeAnalysisEtaSeconds(sessions: readonly Json[], currentAnalysisType?: string, now = Date.now()): number | undefined {
  const samples: { seconds: number; type: unknown }[] = [];
  for (const s of sessions) {
    if (s.status !== "done" || typeof s.finished_at !== "string") continue;
    const startText = (s.started_at ?? s.created_at) as unknown;
    if (typeof startText !== "string") continue;
    const finish = Date.parse(s.finished_at);
    const start = Date.parse(startText);
    if (Number.isNaN(finish) || now - finish > FOURTEEN_DAYS_MS) continue;
    const seconds = (finish - start) / 1000;
    if (!Number.isFinite(seconds) || seconds <= 0 || seconds > 3600) continue;
    samples.push({ seconds, type: s.analysis_type });
  }
  if (samples.length === 0) return undefined;
  const ofType = currentAnalysisType ? samples.filter((x) => x.type === currentAnalysisType) : [];
  const chosen = (ofType.length >= 3 ? ofType : samples).map((x) => x.seconds).sort((a, b) => a - b);
  const mid = chosen.length >> 1;
  const median = chosen.length % 2 ? chosen[mid] : (chosen[mid - 1] + chosen[mid]) / 2;
  return Math.max(5, Math.ceil(median / 5) * 5);
}
