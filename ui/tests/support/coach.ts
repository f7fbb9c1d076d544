// Scripted coach runs and conversations for the browser tests of the coach screen.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { Standins } from "./standins";

export const SCREENSHOTS = join(import.meta.dirname, "..", "..", "..", "build", "ui-screenshots", "coach");

export interface Step {
  event: "partial" | "activity" | "done";
  data?: unknown;
  after_ms?: number;
}

export interface RunScript {
  steps: Step[];
  interval_ms?: number;
  status?: "queued" | "running";
  final?: { status?: string; error?: unknown; stopped?: boolean; interrupted?: boolean };
  hold?: boolean;
  stop_ms?: number;
  analysis_refs?: string[];
}

export const partial = (text: string, extra: Record<string, unknown> = {}, after_ms?: number): Step => ({ event: "partial", data: { text, ...extra }, after_ms });
export const activity = (event: Record<string, unknown>, after_ms?: number): Step => ({ event: "activity", data: { event }, after_ms });
export const done = (after_ms?: number): Step => ({ event: "done", after_ms });
export const tool = (id: string, command: string, state: "started" | "succeeded" | "failed", extra: Record<string, unknown> = {}) =>
  activity({ type: "tool", code: state === "failed" ? "failed" : state, payload: { tool_call_id: id, command_name: command, state, ...extra } });
export const thinking = (text: string | null) => activity({ type: "phase", code: "thinking_started", phase: "thinking", payload: { thinking_text: text } });

/** A reply streamed in a few pieces, with one tool call, ending in success. */
export function replyScript(text: string, interval = 150): RunScript {
  const cut = Math.max(1, Math.floor(text.length / 3));
  return {
    interval_ms: interval,
    steps: [
      thinking(null),
      tool("call-1", "analysis.get", "started"),
      tool("call-1", "analysis.get", "succeeded", { duration_ms: 1200, args_preview: '{"analysis_ref": "analysis:1"}' }),
      partial(text.slice(0, cut)),
      partial(text.slice(0, 2 * cut)),
      partial(text),
      done(),
    ],
  };
}

export async function scriptRuns(standins: Standins, ...scripts: RunScript[]): Promise<void> {
  await standins.control("sidecar", "set", { coach_run_scripts: scripts });
}

export interface SeedMessage {
  id: number;
  role: "user" | "assistant";
  content: string;
  created_at?: string;
  stopped?: boolean;
  interrupted?: boolean;
}

export async function seedConversation(standins: Standins, sessionId: number, messages: SeedMessage[], extras?: Record<string, unknown>) {
  const at = (i: number) => new Date(Date.now() - (messages.length - i) * 60000).toISOString();
  await standins.control("sidecar", "set", {
    messages: { [sessionId]: messages.map((m, i) => ({ presentation: null, interrupted: false, stopped: false, created_at: at(i), ...m })) },
    ...(extras ? { coach_session_extras: { [sessionId]: extras } } : {}),
  });
}

export interface LoggedRequest {
  method: string;
  path: string;
  body: Record<string, unknown>;
}

export async function sidecarRequests(standins: Standins, filter: (r: LoggedRequest) => boolean = () => true): Promise<LoggedRequest[]> {
  const log = (await standins.control("sidecar", "requests")) as { requests: LoggedRequest[] };
  return log.requests.filter(filter);
}

export const runPosts = (standins: Standins) => sidecarRequests(standins, (r) => r.method === "POST" && r.path === "/v1/agent-runs");

export async function setTheme(page: Page, theme: "light" | "dark", locale: "zh-CN" | "en-US"): Promise<void> {
  await page.addInitScript(
    ([th, lo]) => {
      localStorage.setItem("mirelo-zandit.ui.theme", th);
      localStorage.setItem("mirelo-zandit.ui.locale", lo);
      localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
    },
    [theme, locale],
  );
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}
