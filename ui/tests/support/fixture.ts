// One static server, one pair of stand-ins and one Chromium for a test file.
import { afterAll, beforeAll, beforeEach } from "vitest";
import { launchBrowser, openPage, type PageProbe, type TestBrowser } from "./browser";
import { startStandins, type Standins } from "./standins";
import { startStaticServer, type StaticServer } from "./server";
import type { FakeBridgeConfig } from "./fakeBridge";

export interface Env {
  server: StaticServer;
  standins: Standins;
  browser: TestBrowser;
  open: (options?: { bridge?: Partial<FakeBridgeConfig>; clock?: boolean; locale?: string }) => Promise<PageProbe>;
}

export function useEnvironment(): Env {
  const env = {} as Env;
  const opened: PageProbe[] = [];
  beforeAll(async () => {
    env.server = await startStaticServer();
    env.standins = await startStandins(env.server.origin);
    env.browser = await launchBrowser();
    env.open = async (options = {}) => {
      const probe = await openPage(env.browser.browser, {
        clock: options.clock,
        locale: options.locale,
        bridge: {
          connection: { baseUrl: env.standins.runtimeUrl, token: env.standins.token, sidecarUrl: env.standins.sidecarUrl },
          ...options.bridge,
        },
      });
      opened.push(probe);
      return probe;
    };
  });
  beforeEach(async () => {
    while (opened.length) await opened.pop()!.context.close();
    await Promise.all([env.standins.control("runtime", "reset"), env.standins.control("sidecar", "reset")]);
  });
  afterAll(async () => {
    await env.browser?.close();
    env.standins?.stop();
    await env.server?.close();
  });
  return env;
}
