// The shape of each answer the companion programs give, checked once as it arrives (see readJson).
// Lists keep the items that have what the screens need and drop the rest, as the screens always did;
// a field the screens only show reads as absent when it has the wrong type; a missing field that an
// operation cannot do without makes the whole answer a ResponseShapeError.
import * as z from "zod/mini";

/** A list whose items that fail `item` are dropped; anything but an array reads as empty. */
function listOf<T>(item: z.ZodMiniType<T>) {
  return z.pipe(
    z.catch(z.array(z.unknown()), []),
    z.transform((items: unknown[]) =>
      items.flatMap((raw) => {
        const checked = item.safeParse(raw);
        return checked.success ? [checked.data] : [];
      }),
    ),
  );
}

/** A text the screens only show: anything else reads as absent. */
const shownText = z.catch(z.optional(z.string()), undefined);
/** A yes/no the screens test with `=== true`. */
const flag = z.pipe(
  z.optional(z.unknown()),
  z.transform((value) => value === true),
);
/** Texts of a list, others dropped (warnings, details). */
const texts = z.pipe(
  z.catch(z.array(z.unknown()), []),
  z.transform((items: unknown[]) => items.filter((item): item is string => typeof item === "string")),
);
const positiveId = z.number().check(z.int(), z.positive());

// ---- product state ----

/** Whether the local runtime is up, and whether this user finished onboarding. */
export const productState = z.looseObject({ availability: shownText, onboarding_completed: flag });

// ---- analyses and runs (history, coach) ----

/** A recorded KovaaK's run: the history and settings screens read further fields as they need. */
export const kovaakRun = z.looseObject({ id: z.number(), run_ref: z.string() });
export type KovaakRun = z.infer<typeof kovaakRun>;
export const kovaakRunList = z.looseObject({ runs: listOf(kovaakRun) });

/** An analysis; one without its own reference is named after its id. */
export type Analysis = Record<string, unknown> & { id: number; analysis_ref: string };
export const analysis = z.pipe(
  z.looseObject({ id: z.number(), analysis_ref: z.catch(z.optional(z.string()), undefined) }),
  z.transform((value): Analysis => ({ ...value, analysis_ref: value.analysis_ref ?? `analysis:${value.id}` })),
);
export const analysisList = z.looseObject({ sessions: listOf(analysis) });

// ---- coach conversations ----

/** A conversation of the sessions rail; the rail reads its other fields as it needs. */
export const coachSession = z.looseObject({ id: positiveId });
export const coachSessionList = z.looseObject({ sessions: listOf(coachSession) });
export const coachSessionMade = z.looseObject({ id: positiveId });

// ---- knowledge packs ----

export const knowledgePack = z.object({
  pack_id: z.string(),
  display_name: shownText,
  author: shownText,
  pack_version: z.catch(z.optional(z.union([z.string(), z.number()])), undefined),
  installed_at: shownText,
  valid: flag,
  has_mapping: flag,
});
export type KnowledgePack = z.infer<typeof knowledgePack>;
export const knowledgePackList = z.object({ active: z.catch(z.string(), "official"), packs: listOf(knowledgePack) });
export type KnowledgePackList = z.infer<typeof knowledgePackList>;
export const knowledgePackImport = z.object({
  pack_id: z.string().check(z.minLength(1)),
  pack_version: z.catch(z.optional(z.union([z.string(), z.number()])), undefined),
  warnings: texts,
});
export const knowledgePackWarnings = z.object({ warnings: texts });

// ---- introductory conversation ----

export const introSessionState = z.object({
  created: flag,
  has_messages: flag,
  session_id: z.catch(z.optional(z.nullable(positiveId)), undefined),
});
export const introSessionMade = z.object({ session_id: positiveId });

// ---- member usage ----

const tokenCount = z.catch(z.optional(z.number()), undefined);
export const usageRecord = z.looseObject({
  timestamp: shownText,
  session_title: shownText,
  model: shownText,
  usage: z.catch(z.optional(z.looseObject({ input: tokenCount, output: tokenCount, cache_read: tokenCount })), undefined),
});
export type UsageRecord = z.infer<typeof usageRecord>;
export const usageRecords = z.object({
  month: z.catch(
    z.looseObject({ key: shownText, count: z.catch(z.number(), 0), input_tokens: tokenCount, output_tokens: tokenCount, cache_read_tokens: tokenCount }),
    { count: 0 },
  ),
  records: listOf(usageRecord),
});
export type UsageRecords = z.infer<typeof usageRecords>;

// ---- member sign-in ----

/** A text the screens test against a known word, or null; anything else reads as absent. */
const shownNullableText = z.catch(z.optional(z.nullable(z.string())), undefined);
/** A yes/no the screens compare with `false` (null means not tested). */
const maybeFlag = z.catch(z.optional(z.nullable(z.boolean())), undefined);

/** Signed in only with `ok` and `logged_in` and a record in `me`. */
const memberMe = z.looseObject({ user: z.catch(z.optional(z.looseObject({ email: shownText })), undefined) });
export type MemberMe = z.infer<typeof memberMe>;
export const memberStatus = z.looseObject({ ok: flag, logged_in: flag, me: z.catch(z.nullable(memberMe), null) });
export const memberLoginStart = z.looseObject({ ok: flag, login_url: shownText, message: shownText });
const memberOutcome = {
  code: shownNullableText,
  message: shownNullableText,
  member: z.optional(z.unknown()),
  user: z.catch(z.optional(z.nullable(z.looseObject({ email: z.optional(z.unknown()) }))), undefined),
  connection_ok: maybeFlag,
  connection_message: shownNullableText,
};
export const memberLoginPoll = z.looseObject({ outcome: shownNullableText, ...memberOutcome });
export type MemberLoginPoll = z.infer<typeof memberLoginPoll>;
export const memberExchange = z.looseObject({ ok: flag, ...memberOutcome });
export type MemberOutcome = z.infer<typeof memberLoginPoll> | z.infer<typeof memberExchange>;
export const memberTest = z.looseObject({ ok: flag, status: shownNullableText, message: shownNullableText });
export const memberLogout = z.looseObject({ fallback_profile_id: z.catch(z.optional(z.nullable(positiveId)), undefined) });
