// A screen that hands the user over to the coach (onboarding's finish) asks that the coach's composer
// take focus when it next appears: the page it lands on cannot tell how the user got there, and after a
// plain start-up focus stays where the page puts it.
let pending = false;

export function requestComposerFocus(): void {
  pending = true;
}

/** True once after a request: the composer that asks first takes the focus. */
export function takeComposerFocusRequest(): boolean {
  const requested = pending;
  pending = false;
  return requested;
}
