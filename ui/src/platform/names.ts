// Every key this UI keeps in the browser's storage and every event it sends on `window`, in one list:
// no two features can pick the same name, and what a user's profile holds can be read here.

// ---- storage keys (localStorage unless marked) ----
export const THEME_STORAGE_KEY = "mirelo-zandit.ui.theme";
export const LOCALE_STORAGE_KEY = "mirelo-zandit.ui.locale";
export const ONBOARDING_FLAG_KEY = "mirelo-zandit.onboarding.completed";
export const MEMBER_CACHE_KEY = "mirelo-zandit.member.cache";
export const MEMBER_LOGIN_STARTED_KEY = "mirelo-zandit.member.login-started-at";
export const PENDING_DEEP_LINK_KEY = "mirelo-zandit.member.deeplink.pending";
export const RELEASE_NOTICE_KEY = "releaseNotice.lastSeenVersion";
/** sessionStorage: a draft handed from history to the coach screen. */
export const COACH_PENDING_INTENT_KEY = "mirelo-zandit.ui.coach-pending-intent";
export const ANALYSIS_AUTO_TEACH_KEY = "mirelo-zandit.analysis-auto-teach";
export const LAST_COACH_SESSION_KEY = "mirelo-zandit.last-coach-session";
/** Stem of the composer drafts: `<stem>.session.<id>`, `<stem>.NEW_CONVO`, `<stem>.PENDING_CONVO`. */
export const DRAFT_STEM = "mirelo-zandit.coach-draft";
export const ACTIVE_RUNS_KEY = "mirelo-zandit.coach-active-runs";
export const ARCHIVED_TURNS_KEY = "mirelo-zandit.coach-archived-turns";
export const SPLIT_WIDTH_KEY = "mirelo-zandit.video-split-width";
export const HISTORY_STORAGE_KEYS = {
  pendingCollapsed: "mirelo-zandit.ui.history-pending-collapsed",
  analysisCollapsed: "mirelo-zandit.ui.history-analysis-collapsed",
  // NB: the stored name says "collapsed" but holds "1" when the runs are open; kept for existing profiles.
  runsOpen: "mirelo-zandit.ui.history-runs-collapsed",
  expand: "mirelo-zandit.ui.history-run-expand",
} as const;

// ---- window events ----
export const NAVIGATION_EVENT = "mirelo-zandit:navigation";
export const MEMBER_STATE_CHANGED_EVENT = "mirelo-zandit:member-changed";
/** detail: {member}. */
export const MEMBER_EXCHANGED_EVENT = "mirelo-zandit:member-exchanged";
/** detail: {analysis_ref}. */
export const ANALYSIS_AUTO_TEACH_EVENT = "mirelo-zandit:analysis-auto-teach";
export const COACH_SESSION_UPDATED_EVENT = "mirelo-zandit:coach-session-updated";
export const COACH_KOVAAK_INTENT_EVENT = "mirelo-zandit:coach-kovaak-intent";
export const COACH_DRAFT_EVENT = "mirelo-zandit:coach-draft";
