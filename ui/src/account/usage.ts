// How the account page words this month's model usage.

/** A token count with its integer part only, grouped by thousands with ",", whatever the UI language. */
export function formatTokens(value: unknown): string {
  const n = typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : 0;
  return n.toLocaleString("en-US", { maximumFractionDigits: 0 });
}

/** Share of cache reads among all input tokens, as a whole percentage (0 when there are none). */
export function cacheHitRate(input: unknown, cacheRead: unknown): number {
  const i = typeof input === "number" ? input : Number.NaN;
  const c = typeof cacheRead === "number" ? cacheRead : Number.NaN;
  const sum = i + c;
  if (!Number.isFinite(sum) || sum <= 0) return 0;
  return Math.round((c / sum) * 100);
}

/** The month number of a "YYYY-MM" key, or 0. */
export function monthOfKey(key: unknown): number {
  const part = typeof key === "string" ? key.split("-")[1] : undefined;
  const n = Number(part);
  return part !== undefined && part !== "" && Number.isFinite(n) ? n : 0;
}

const two = (n: number) => String(n).padStart(2, "0");

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** Time label of a usage record against the local date and time `now`. */
export function usageTimeLabel(timestamp: unknown, now: Date, locale: string): string {
  if (typeof timestamp !== "string" || !timestamp) return "";
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return "";
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const english = locale === "en-US";
  if (sameDay(d, now)) return `${english ? "Today" : "今天"} ${hm}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return `${english ? "Yesterday" : "昨天"} ${hm}`;
  const md = `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return d.getFullYear() === now.getFullYear() ? `${md} ${hm}` : `${d.getFullYear()}-${md} ${hm}`;
}
