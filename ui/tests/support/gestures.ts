// A user's repeated presses, for the tests that check a destructive button acts only on a press aimed at it.
import type { Locator, Page } from "playwright-core";

/** Two clicks on the centre of `target`, `gapMs` apart; within the double-click time the second is a double click's. */
export async function clickTwiceAt(page: Page, target: Locator, gapMs: number) {
  const box = (await target.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  // The user's own gap between the clicks.
  await page.waitForTimeout(gapMs);
  const clickCount = gapMs < 500 ? 2 : 1;
  await page.mouse.down({ clickCount });
  await page.mouse.up({ clickCount });
}

export type Stroke = "press" | "down" | "up";
export const ONCE: Stroke[] = ["press"];
export const TWICE: Stroke[] = ["press", "press"];
// Held: the key goes down, repeats five times and comes up.
export const HELD: Stroke[] = ["down", "down", "down", "down", "down", "down", "up"];

/** The `first` keys pressed, then `key` stroked as `strokes` say. */
export async function pressKeys(page: Page, first: string[], strokes: Stroke[], key: string) {
  for (const k of first) await page.keyboard.press(k);
  for (const stroke of strokes) await page.keyboard[stroke](key);
}
