// A screen that hands the user over to the coach (onboarding's finish) asks that the coach's composer
// take focus when it next appears: the page it lands on cannot tell how the user got there, and after a
// plain start-up focus stays where the page puts it.
let pending = false;
// The coach's home and its conversation each draw a composer of their own, and the coach often moves from
// one to the other just after it lands (the last conversation opens once the list has loaded). A composer
// that leaves while it holds the focus hands it to the one drawn in its place in the same update; the
// hand-over lasts until the current task ends, so no later composer picks it up.
let handed = false;

export function requestComposerFocus(): void {
  pending = true;
}

/** Called by a composer leaving the page while its text field has the focus. */
export function handOnComposerFocus(): void {
  handed = true;
  queueMicrotask(() => {
    handed = false;
  });
}

/** True once after a request or a hand-over: the composer that asks first takes the focus. */
export function takeComposerFocusRequest(): boolean {
  const requested = pending || handed;
  pending = false;
  handed = false;
  return requested;
}
