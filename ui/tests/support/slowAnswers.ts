// Companions that answer slowly, for one page: every request to the stand-ins is held before it goes out.
import type { Page } from "playwright-core";
import type { Standins } from "./standins";

export async function slowAnswers(page: Page, standins: Standins, ms: number): Promise<void> {
  const companions = [standins.runtimeUrl, standins.sidecarUrl];
  await page.route(
    (url) => companions.some((origin) => url.href.startsWith(`${origin}/`)),
    async (route) => {
      await new Promise((resolve) => setTimeout(resolve, ms));
      // On to any other handler of the request (a hold), then out; the page may have closed meanwhile.
      await route.fallback().catch(() => {});
    },
  );
}

/** Holds the companions' answers to requests whose path matches until release() is called. */
export async function holdAnswers(page: Page, standins: Standins, path: RegExp): Promise<() => void> {
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  const companions = [standins.runtimeUrl, standins.sidecarUrl];
  await page.route(
    (url) => companions.some((origin) => url.origin === origin) && path.test(url.pathname),
    async (route) => {
      await released;
      await route.fallback().catch(() => {});
    },
  );
  return release;
}
