// The composer's text as the shown conversation changes: what the user typed before the conversation was
// known goes along, after that conversation's draft; a conversation the user picks starts from its own.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { draftKey, readDraft, writeDraft } from "../../../src/coach/conversation/drafts";
import { useComposerDrafts, useComposerState } from "../../../src/coach/conversation/useComposer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Shown = { sessionId?: number; draftSession: boolean };
const PENDING: Shown = { draftSession: false };
const NEW_CHAT: Shown = { draftSession: true };
const session = (id: number): Shown => ({ sessionId: id, draftSession: false });
const keyOf = (s: Shown) => draftKey(s.sessionId, s.draftSession);

let root: Root;
let composer: ReturnType<typeof useComposerState>;

function Probe({ sessionId, draftSession }: Shown) {
  composer = useComposerState(draftKey(sessionId, draftSession));
  useComposerDrafts(composer, sessionId, draftSession);
  return null;
}
const show = (s: Shown) => act(() => root.render(<Probe {...s} />));

beforeEach(() => {
  root = createRoot(document.createElement("div"));
});
afterEach(() => {
  act(() => root.unmount());
  localStorage.clear();
});

describe("the composer's text when the conversation changes", () => {
  // Each case: the stored drafts, the conversations shown in turn with what the user typed in the first,
  // the text shown in the last, and the drafts stored for the ones left.
  test.each([
    ["the coach finds the conversation after landing", { pending: "seen ", one: "Draft: " }, [PENDING, session(1)], "hello", "Draft: seen hello", { pending: "" }],
    ["nothing was typed before it was found", { pending: "stale", one: "Draft: " }, [PENDING, session(1)], "", "Draft: ", { pending: "stale" }],
    ["a new chat gets its session after the first send", { two: "" }, [NEW_CHAT, PENDING, session(2)], "next", "next", { new: "", pending: "" }],
    ["the user picks New chat", { pending: "" }, [PENDING, NEW_CHAT], "hello", "", { pending: "hello" }],
    ["the user picks a conversation from a new chat", { one: "Draft: " }, [NEW_CHAT, session(1)], "hello", "Draft: ", { new: "hello" }],
    ["the user picks another conversation", { one: "Draft: ", two: "Other" }, [session(1), session(2)], "more", "Other", { one: "Draft: more" }],
  ] as const)("%s", (_case, before, steps, typed, shown, after) => {
    const keys = { pending: keyOf(PENDING), new: keyOf(NEW_CHAT), one: keyOf(session(1)), two: keyOf(session(2)) };
    for (const [name, text] of Object.entries(before)) writeDraft(keys[name as keyof typeof keys], { text, quotes: [] });
    show(steps[0]);
    if (typed) act(() => composer.setText(composer.text + typed));
    for (const step of steps.slice(1)) show(step);
    expect(composer.text).toBe(shown);
    const stored = Object.fromEntries(Object.keys(after).map((name) => [name, readDraft(keys[name as keyof typeof keys]).text]));
    expect(stored).toEqual(after);
  });
});
