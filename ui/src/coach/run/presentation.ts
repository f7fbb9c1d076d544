// The reply-as-segments record the sidecar streams and stores with replies: only its validity and
// staleness matter to following a run.
export type Presentation = Record<string, unknown> & {
  schema_version: "coach_presentation.v1";
  revision: number;
  generation_status: string;
  segments: Record<string, unknown>[];
};

const STATUSES = new Set(["streaming", "completed", "stopped", "interrupted", "failed"]);

export function isValidPresentation(value: unknown): value is Presentation {
  if (!value || typeof value !== "object") return false;
  const p = value as Record<string, unknown>;
  if (p.schema_version !== "coach_presentation.v1") return false;
  if (typeof p.revision !== "number" || !Number.isFinite(p.revision)) return false;
  if (typeof p.generation_status !== "string" || !STATUSES.has(p.generation_status)) return false;
  if ("cause" in p && p.cause !== undefined && p.cause !== null && typeof p.cause !== "string") return false;
  if (!Array.isArray(p.segments)) return false;
  return p.segments.every((s) => {
    if (!s || typeof s !== "object") return false;
    const seg = s as Record<string, unknown>;
    if (typeof seg.id !== "string") return false;
    if (seg.kind === "text") return typeof seg.text === "string";
    if (seg.kind === "openui") return typeof seg.source === "string" && typeof seg.library_id === "string" && typeof seg.library_version === "string";
    return false;
  });
}

/** A presentation is stale against a newer one of the same message and run with a higher revision. */
export function isStalePresentation(p: Presentation, newer: unknown): boolean {
  if (!isValidPresentation(newer)) return false;
  return p.message_id === newer.message_id && p.run_id === newer.run_id && p.revision < newer.revision;
}
