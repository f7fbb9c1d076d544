import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

// Each screen below meets one failure; everything else answers as for a signed-in user with nothing saved.
const api = vi.hoisted(() => ({
  getProviderCatalog: vi.fn(async () => Promise.reject(new Error("catalog down"))),
  getProviderAuthCapabilities: vi.fn(async () => ({ providers: [] })),
  getDefaultProviderStatus: vi.fn(async () => ({ status: "missing", profile_id: null })),
  listProviderProfiles: vi.fn(async () => ({ profiles: [] })),
  fetchMemberStatus: vi.fn(async () => ({ ok: true, logged_in: true, me: { member: true, user: { email: "player@example.test" }, pools: {} } })),
  logoutMemberAccount: vi.fn(async () => Promise.reject(new Error("sign-out refused"))),
  getCoachUsageRecords: vi.fn(() => new Promise(() => {})),
}));
vi.mock("../../src/services/api", async (original) => ({ ...(await original<typeof import("../../src/services/api")>()), ...api }));

import { setLocale, translate, type Locale } from "../../src/services/i18n";
import { RouterProvider } from "../../src/services/router";
import { RunErrorCard } from "../../src/coach/RunErrorCard";
import { useProviderConnection } from "../../src/onboarding/useProviderConnection";
import { useMemberSignIn } from "../../src/onboarding/memberSignIn";
import { useCustomModelDiscovery } from "../../src/providers/useCustomModelDiscovery";
import { MemberCenterPage } from "../../src/account/MemberCenterPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let page: HTMLDivElement;
beforeEach(() => {
  setLocale("en-US");
  page = document.createElement("div");
  document.body.append(page);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  page.remove();
  localStorage.clear();
  setLocale("zh-CN");
});

async function show(node: ReactNode) {
  root = createRoot(page);
  await act(async () => root!.render(node));
}

const shownIn = (selector: string) => () => page.querySelector(selector)?.textContent ?? null;

function Onboarding() {
  const connection = useProviderConnection();
  return <p data-line>{connection.message.text}</p>;
}
function MemberPath() {
  return <p data-line>{useMemberSignIn(true, false).message}</p>;
}
const failing = async () => Promise.reject(new Error("no answer"));
function Discovery() {
  return <p data-line>{useCustomModelDiscovery({ enabled: true, baseUrl: "http://127.0.0.1:8080/v1", apiKey: "sk-1", discover: failing }).message}</p>;
}

// A line that stays on screen is kept as what it says and worded when drawn: a switch of language
// rewords it. Each row: how the line comes up, where it shows, and the text it says in each language.
const rows: {
  name: string;
  bring: () => Promise<void>;
  read: () => string | null;
  says: (locale: Locale) => string;
}[] = [
  {
    name: "the coach's card for a reply cut off by a lost connection",
    bring: () =>
      show(
        <RunErrorCard
          card={{
            session: 1,
            run: "run:1",
            domain: "network",
            code: "run_interrupted",
            // The run was marked while the page was in English.
            message: translate("en-US", "coach.run.interruptedMessage"),
            retryable: true,
          }}
          onRetry={() => {}}
          onLater={() => {}}
        />,
      ),
    read: shownIn(".task6-run-error__body"),
    says: (locale) => translate(locale, "coach.error.cardTail", { message: translate(locale, "coach.run.interruptedMessage") }),
  },
  {
    name: "onboarding's message when the provider catalogue cannot be read",
    bring: () => show(<Onboarding />),
    read: shownIn("[data-line]"),
    says: (locale) => translate(locale, "onboarding.catalog.unavailable"),
  },
  {
    name: "the member path's message in the browser preview",
    bring: () => show(<MemberPath />),
    read: shownIn("[data-line]"),
    says: (locale) => translate(locale, "onboarding.member.browserPreviewBlocked"),
  },
  {
    name: "a custom service's model discovery that failed",
    bring: async () => {
      vi.useFakeTimers();
      await show(<Discovery />);
      await act(async () => vi.advanceTimersByTimeAsync(600));
      vi.useRealTimers();
    },
    read: shownIn("[data-line]"),
    says: (locale) => translate(locale, "settings.provider.discovery.protocolFailed"),
  },
  {
    name: "the account page's warning after a refused sign-out",
    bring: async () => {
      await show(
        <RouterProvider url="/account">
          <MemberCenterPage />
        </RouterProvider>,
      );
      const signOut = Array.from(page.querySelectorAll("button")).find((b) => b.textContent === translate("en-US", "member.logout.button"));
      await act(async () => signOut!.click());
    },
    read: shownIn(".mz-notice__body"),
    says: (locale) => translate(locale, "member.center.logoutFailed"),
  },
];

test.each(rows)("$name follows a switch of language", async ({ bring, read, says }) => {
  expect(says("zh-CN")).not.toBe(says("en-US"));
  await bring();
  await vi.waitFor(() => expect(read()).toBe(says("en-US")), { timeout: 15_000 });
  act(() => setLocale("zh-CN"));
  expect(read()).toBe(says("zh-CN"));
  act(() => setLocale("en-US"));
  expect(read()).toBe(says("en-US"));
});
