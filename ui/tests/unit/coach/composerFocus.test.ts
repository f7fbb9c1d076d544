// The hand-off from onboarding's finish to the coach's composer: what is typed on the way is held in
// order and handed once; afterwards, or once the user goes elsewhere, keys reach the page as usual.
import { afterEach, describe, expect, test } from "vitest";
import { cancelComposerFocusRequest, requestComposerFocus, takeComposerFocusRequest } from "../../../src/services/composerFocus";

/** Presses keys on the focused element (the page when nothing is); true for each key the page may act on. */
function press(...keys: (string | KeyboardEventInit)[]): boolean[] {
  const target = document.activeElement ?? document.body;
  return keys.map((key) => target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...(typeof key === "string" ? { key } : key) })));
}

afterEach(() => {
  cancelComposerFocusRequest();
  document.body.replaceChildren();
});

describe("the composer's hand-off", () => {
  test("characters typed on the page are held in order, Backspace takes the last back; shortcuts and named keys pass", () => {
    const button = document.body.appendChild(document.createElement("button"));
    button.focus();
    requestComposerFocus();
    expect(press("h", "e", "x", "Backspace", "l", " ", "界", "😀")).toEqual([false, false, false, false, false, false, false, false]);
    expect(press("Enter", "ArrowLeft", { key: "a", ctrlKey: true }, "Shift")).toEqual([true, true, true, true]);
    expect(takeComposerFocusRequest()).toBe("hel 界😀");
  });

  test("it is handed once: afterwards keys reach the page and a composer drawn later gets nothing", () => {
    requestComposerFocus();
    press("h", "i");
    expect(takeComposerFocusRequest()).toBe("hi");
    expect(press("x", " ")).toEqual([true, true]);
    expect(takeComposerFocusRequest()).toBeNull();
  });

  test("without a request nothing is held and a composer leaves the focus alone", () => {
    expect(press("x")).toEqual([true]);
    expect(takeComposerFocusRequest()).toBeNull();
  });

  test("keys in a text field are the field's; the page's own container taking the focus changes nothing", () => {
    const main = document.body.appendChild(document.createElement("main"));
    main.tabIndex = -1;
    const field = document.body.appendChild(document.createElement("input"));
    field.focus();
    requestComposerFocus();
    expect(press("a")).toEqual([true]);
    main.focus();
    expect(press("b")).toEqual([false]);
    expect(takeComposerFocusRequest()).toBe("b");
  });

  test.each([
    ["the screen that asked cancels it", () => cancelComposerFocusRequest()],
    ["the pointer is pressed", () => window.dispatchEvent(new Event("pointerdown"))],
    ["Tab moves the focus", () => press("Tab")],
    ["a field takes the focus", () => document.body.appendChild(document.createElement("textarea")).focus()],
    ["a dialog's button takes the focus", () => document.body.appendChild(document.createElement("button")).focus()],
  ])("it ends when %s: what was held is dropped and later keys reach the page", (_when, leave) => {
    requestComposerFocus();
    press("h");
    leave();
    (document.activeElement as HTMLElement | null)?.blur();
    expect(press("i")).toEqual([true]);
    expect(takeComposerFocusRequest()).toBeNull();
  });
});
