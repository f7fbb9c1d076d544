// Debian's Chromium driven by playwright-core (no browser download).
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { installFakeBridge, type FakeBridgeConfig } from "./fakeBridge";

export const CHROMIUM = process.env.MZ_CHROMIUM ?? "/usr/bin/chromium";

export interface TestBrowser {
  browser: Browser;
  close: () => Promise<void>;
}

export async function launchBrowser(): Promise<TestBrowser> {
  // Playwright gives every launch a fresh temporary profile.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

export interface PageProbe {
  page: Page;
  context: BrowserContext;
  /** Content-Security-Policy violations and page errors seen so far. */
  violations: string[];
  errors: string[];
}

export async function openPage(browser: Browser, options: { bridge?: FakeBridgeConfig; clock?: boolean; locale?: string } = {}): Promise<PageProbe> {
  const context = await browser.newContext({ locale: options.locale ?? "zh-CN", viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const violations: string[] = [];
  const errors: string[] = [];
  if (options.clock) {
    // A paused page clock: time moves only through page.clock.runFor().
    const start = Date.parse("2026-12-14T10:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 5000);
  }
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      const list = ((window as unknown as { __MZ_CSP__?: string[] }).__MZ_CSP__ ??= []);
      list.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.bridge) await page.addInitScript(installFakeBridge, options.bridge);
  page.on("console", (msg) => {
    const text = msg.text();
    if (/Content Security Policy|Refused to/i.test(text)) violations.push(text);
    if (msg.type() === "error" && /hydrat|Minified React error/i.test(text)) errors.push(text);
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  return { page, context, violations, errors };
}

/**
 * Waits until the start-up gate has mounted (its first call for the runtime connection). Inside the shell
 * the page's start script runs the app's bundle only once the start screen has been painted, so a test
 * that holds the page's clock waits for this before it moves the clock.
 */
export async function gateMounted(page: Page): Promise<void> {
  const connectionCalls = () =>
    page.evaluate(
      () =>
        (window as unknown as { __MZ_FAKE__: { calls: { command: string }[] } }).__MZ_FAKE__.calls.filter((c) => c.command === "desktop_runtime_connection").length,
    );
  for (const deadline = Date.now() + 30000; (await connectionCalls()) === 0;) {
    if (Date.now() > deadline) throw new Error("the start-up gate never mounted");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function cspViolations(probe: PageProbe): Promise<string[]> {
  const inPage = await probe.page.evaluate(() => (window as unknown as { __MZ_CSP__?: string[] }).__MZ_CSP__ ?? []).catch(() => []);
  return [...probe.violations, ...inPage];
}
