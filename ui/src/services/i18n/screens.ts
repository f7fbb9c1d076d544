import { addTexts, type TextRows } from "./index";

// The first script carries only the frame's texts (table.ts). Each screen's rows come in their own
// chunk, fetched together with the screen's code and added before the screen first renders.
type Loader = () => Promise<{ TEXTS: TextRows }>;

const coach: Loader = () => import("../../coach/texts");
const providers: Loader = () => import("../../providers/texts");
const history: Loader = () => import("../../history/texts");
const settings: Loader = () => import("../../settings/texts");
const onboarding: Loader = () => import("../../onboarding/texts");
const account: Loader = () => import("../../account/texts");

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
