// Labels and glyphs of the coach's tool commands.
import type { TextKey } from "../../services/i18n";
import { IconChart, IconDatabase, IconFileText, IconFolder, IconSearch, IconSettings } from "../../kit/index";

// Each command and its label key under "coach.tool.".
const LABEL_SUFFIXES = {
  get_analysis_summary: "getAnalysisSummary",
  get_coach_knowledge: "getCoachKnowledge",
  run_product_command: "runProductCommand",
  read: "readFile",
  write: "writeFile",
  ls: "browseFiles",
  "run.list": "runList",
  "run.get": "runGet",
  "history.list": "historyList",
  "history.trend": "historyTrend",
  "analysis.get": "analysisGet",
  "analysis.compare": "analysisCompare",
  "analysis.create_from_run": "analysisCreateFromRun",
  "analysis.retry": "analysisRetry",
  "analysis.delete": "analysisDelete",
  "analysis.evidence.list": "evidenceList",
  "analysis.evidence.signal_window": "signalWindow",
  "analysis.evidence.compare": "evidenceCompare",
  "analysis.run_facts.get": "runFacts",
  "analysis.outcomes.timeline": "outcomesTimeline",
  "analysis.metrics.distribution": "metricsDistribution",
  "analysis.events.list": "eventsList",
  "analysis.events.get": "eventGet",
  "analysis.events.rank": "eventsRank",
  "analysis.events.filter": "eventsFilter",
  "analysis.events.aggregate": "eventsAggregate",
  "analysis.events.co_occurrence": "eventsCoOccurrence",
  "analysis.events.sequence": "eventsSequence",
  "training_plan.generate_draft": "planGenerateDraft",
  "training_plan.save": "planSave",
  "training_plan.activate": "planActivate",
  "training_plan.pause": "planPause",
  "training_plan.adjust": "planAdjust",
  "training_plan.review": "planReview",
  "training_plan.item.add": "planItemAdd",
  "training_plan.execution.record": "planExecutionRecord",
  "training_plan.retest.record": "planRetestRecord",
  "profile.aiming.snapshot": "aimingSnapshot",
  "kovaak_scores.lookup": "kovaakScoresLookup",
  "kovaak_scores.refresh_connected": "kovaakScoresRefresh",
  "eloshapes.query": "eloshapesQuery",
  "purchase_links.lookup": "purchaseLinks",
  "peripheral_profile.get": "peripheralGet",
  "peripheral_profile.update": "peripheralUpdate",
  "product.readiness.get": "productReadiness",
  "navigation.open": "navigationOpen",
} as const;

/** A command's label key; the compiler checks each one against the texts. */
export type CommandLabelKey = `coach.tool.${(typeof LABEL_SUFFIXES)[keyof typeof LABEL_SUFFIXES]}`;

export const COMMAND_LABEL_KEYS: Readonly<Record<string, CommandLabelKey>> = Object.fromEntries(
  Object.entries(LABEL_SUFFIXES).map(([command, suffix]) => [command, `coach.tool.${suffix}` as const]),
);

/** The label of a command: its text in the table, else the command name itself. */
export function commandLabel(command: string, t: (key: TextKey) => string): string {
  const key = COMMAND_LABEL_KEYS[command];
  return key ? t(key) : command;
}

const GLYPHS: ReadonlyArray<[typeof IconFileText, readonly string[]]> = [
  [IconFileText, "read write get_analysis_summary get_coach_knowledge"],
  [IconFolder, "ls"],
  [IconDatabase, "run_product_command run.list history.list"],
  [IconSearch, "kovaak_scores.lookup kovaak_scores.refresh_connected eloshapes.query purchase_links.lookup profile.aiming.snapshot peripheral_profile.get"],
  [IconChart, "history.trend analysis.compare analysis.create_from_run analysis.retry analysis.outcomes.timeline"],
].map(([glyph, names]) => [glyph as typeof IconFileText, (names as string).split(" ")]);

/** Commands that start an analysis: their steps carry the analysis time estimate. */
export const ANALYSIS_START_COMMANDS: ReadonlySet<string> = new Set("analysis.create_from_run analysis.retry".split(" "));

export function commandGlyph(command: string | null | undefined): typeof IconFileText {
  if (command) for (const [glyph, names] of GLYPHS) if (names.includes(command)) return glyph;
  return IconSettings;
}
