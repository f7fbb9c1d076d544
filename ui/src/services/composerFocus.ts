// A screen that hands the user over to the coach (onboarding's finish) asks that the coach's composer
// take the focus when it first appears: the page it lands on cannot tell how the user got there, and
// after a plain start-up the focus stays where the page puts it.
//
// Between the press and the composer lie a save, the start screen and the coach's first answers, seconds
// on a slow machine, and a user who was told "type your first message" types at once. Until a composer
// takes the hand-off, the characters typed where no field has the focus are held here, in order, and the
// composer starts with them. The hand-off ends when a composer takes it, when the screen that asked
// cancels it, or when the user goes elsewhere: a press of the pointer, Tab, or the focus moving to a
// field or a control.

type Held = { typed: string };

let held: Held | null = null;
let stopListening: (() => void) | null = null;

const NOT_TEXT = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);

function takesText(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLInputElement) return !NOT_TEXT.has(target.type);
  return target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

/** A field or a control: the focus moving to one (by the user or by a dialog) means keys are for it now. */
function actsOnKeys(target: EventTarget | null): boolean {
  return takesText(target) || (target instanceof HTMLElement && target.matches("button, a[href], input, [role], [tabindex]:not([tabindex='-1'])"));
}

/** A character the key would type, or null: keys with Ctrl or Meta are shortcuts, named keys type nothing. */
function typedBy(event: KeyboardEvent): string | null {
  if (event.isComposing || event.ctrlKey || event.metaKey || (event.altKey && !event.getModifierState("AltGraph"))) return null;
  return [...event.key].length === 1 ? event.key : null;
}

function end(): void {
  stopListening?.();
  stopListening = null;
  held = null;
}

export function requestComposerFocus(): void {
  end();
  const state: Held = { typed: "" };
  held = state;
  const onKey = (event: KeyboardEvent) => {
    if (takesText(event.target)) return;
    if (event.key === "Tab") {
      end();
      return;
    }
    const char = typedBy(event);
    if (char === null && event.key !== "Backspace") return;
    // Taken here: nothing else on the page acts on it (a Space would press the focused button).
    event.preventDefault();
    event.stopPropagation();
    state.typed = char === null ? [...state.typed].slice(0, -1).join("") : state.typed + char;
  };
  const onFocus = (event: FocusEvent) => {
    if (actsOnKeys(event.target)) end();
  };
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("pointerdown", end, true);
  window.addEventListener("focusin", onFocus, true);
  stopListening = () => {
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("pointerdown", end, true);
    window.removeEventListener("focusin", onFocus, true);
  };
}

/** The screen that asked gives up (its save failed): what was held is dropped. */
export function cancelComposerFocusRequest(): void {
  end();
}

/**
 * Once after a request: the text typed since it, for the composer that asks first, which takes the focus.
 * Null when there is no request: the composer leaves the focus alone.
 */
export function takeComposerFocusRequest(): string | null {
  if (!held) return null;
  const typed = held.typed;
  end();
  return typed;
}
