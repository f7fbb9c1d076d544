// Screenshots of a screen in both themes, written under build/ui-screenshots/<screen>/ for people to look at.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";

const OUT = join(import.meta.dirname, "..", "..", "..", "build", "ui-screenshots");

export async function shootBothThemes(page: Page, screen: string, name: string): Promise<void> {
  const dir = join(OUT, screen);
  mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    // Let colour transitions settle.
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(dir, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
}
