// Each screen's text rows, registered from the frame that composes the screens: localisation (a
// service) knows only that tables are added, never which screens there are.
import { addTexts, type TextRows } from "../services/i18n";
import type { TEXTS as CoachTexts } from "../coach/texts";
import type { TEXTS as ProviderTexts } from "../providers/texts";
import type { TEXTS as HistoryTexts } from "../history/texts";
import type { TEXTS as SettingsTexts } from "../settings/texts";
import type { TEXTS as OnboardingTexts } from "../onboarding/texts";
import type { TEXTS as AccountTexts } from "../account/texts";

// The keys each table declares reach the text keys `t` accepts.
declare module "../services/i18n" {
  interface ScreenTables {
    coach: typeof CoachTexts;
    providers: typeof ProviderTexts;
    history: typeof HistoryTexts;
    settings: typeof SettingsTexts;
    onboarding: typeof OnboardingTexts;
    account: typeof AccountTexts;
  }
}

// The first script carries only the frame's texts (services/i18n/table.ts). Each screen's rows come in
// their own chunk, fetched together with the screen's code and added before the screen first renders.
type Loader = () => Promise<{ TEXTS: TextRows }>;

const coach = () => import("../coach/texts");
const providers = () => import("../providers/texts");
const history = () => import("../history/texts");
const settings = () => import("../settings/texts");
const onboarding = () => import("../onboarding/texts");
const account = () => import("../account/texts");

/** The rows each screen shows, beyond the frame's; "workspace" is the frame around every route, coach included. */
export const SCREEN_TEXTS = {
  workspace: [coach, providers],
  history: [history],
  settings: [settings, account, history],
  onboarding: [onboarding],
  account: [account],
} as const satisfies Record<string, readonly Loader[]>;

export type Screen = keyof typeof SCREEN_TEXTS;

const added = new Map<Loader, Promise<void>>();

function add(load: Loader): Promise<void> {
  let done = added.get(load);
  if (!done) {
    done = load().then((m) => addTexts(m.TEXTS));
    // A failed fetch may be retried (the route's error boundary offers it).
    done.catch(() => added.delete(load));
    added.set(load, done);
  }
  return done;
}

export function loadScreenTexts(screen: Screen): Promise<void> {
  return Promise.all(SCREEN_TEXTS[screen].map(add)).then(() => undefined);
}

/** A screen's code and its texts, fetched side by side; resolves once both are in. */
export function withTexts<T>(screen: Screen, load: () => Promise<T>): () => Promise<T> {
  return () => Promise.all([load(), loadScreenTexts(screen)]).then(([module]) => module);
}

export function loadAllTexts(): Promise<void> {
  return Promise.all((Object.keys(SCREEN_TEXTS) as Screen[]).map(loadScreenTexts)).then(() => undefined);
}
