// Figures, not a test: the initial download of "/" (gzip) and the time to first render in Chromium.
// Run with: npx vitest run --project figures
import { gzipSync } from "node:zlib";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "vitest";
import { useEnvironment } from "../tests/support/fixture";

const env = useEnvironment();
const DIST = join(import.meta.dirname, "..", "dist");
const RUNS = 7;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

test("startup figures", async () => {
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  const styles = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)"/g)].map((m) => m[1]);
  const size = (paths: string[]) => paths.reduce((sum, p) => sum + gzipSync(readFileSync(join(DIST, p))).length, 0);
  const scriptGzip = size(scripts);
  const raw = scripts.reduce((sum, p) => sum + readFileSync(join(DIST, p)).length, 0);

  const fcp: number[] = [];
  const frame: number[] = [];
  for (let i = 0; i < RUNS; i += 1) {
    const { page, context } = await env.open();
    await page.addInitScript(() => {
      new MutationObserver((_m, observer) => {
        if (document.querySelector(".task3-app")) {
          (window as unknown as { __frameAt: number }).__frameAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${env.server.origin}/`);
    await page.locator(".task3-app").waitFor();
    const [paint, shown] = await page.evaluate(() => [
      performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN,
      (window as unknown as { __frameAt: number }).__frameAt,
    ]);
    fcp.push(paint);
    frame.push(shown);
    await context.close();
  }
  console.log(
    [
      `initial scripts: ${scripts.length} file(s), ${(raw / 1024).toFixed(1)} KiB raw, ${(scriptGzip / 1024).toFixed(1)} KiB gzip`,
      `stylesheet gzip: ${(size(styles) / 1024).toFixed(1)} KiB; page gzip: ${(gzipSync(html).length / 1024).toFixed(1)} KiB`,
      `first contentful paint of "/" (pre-rendered start screen), median of ${RUNS}: ${median(fcp).toFixed(0)} ms`,
      `frame shown (connection ready at once), median of ${RUNS}: ${median(frame).toFixed(0)} ms`,
    ].join("\n"),
  );
});
