import { lazy, Suspense, useEffect, type ReactNode } from "react";
import { AppShell } from "./shell/AppShell";
import { NotFound, RouteErrorBoundary } from "./shell/errors";
import { useNavigate, usePathname } from "./services/router";
import { withTexts } from "./shell/screenTexts";

// Each route's code and texts load when the route is first shown.
const HistoryClient = lazy(withTexts("history", () => import("./history/HistoryClient").then((m) => ({ default: m.HistoryClient }))));
const SettingsWorkspace = lazy(withTexts("settings", () => import("./settings/SettingsWorkspace").then((m) => ({ default: m.SettingsWorkspace }))));
const OnboardingFlow = lazy(withTexts("onboarding", () => import("./onboarding/OnboardingFlow").then((m) => ({ default: m.OnboardingFlow }))));
const MemberCenterPage = lazy(withTexts("account", () => import("./account/MemberCenterPage").then((m) => ({ default: m.MemberCenterPage }))));

function Redirect({ to }: { to: string }) {
  const navigate = useNavigate();
  useEffect(() => navigate(to, { replace: true }), [navigate, to]);
  return null;
}

export function RouteOutlet() {
  const path = usePathname();
  let page: ReactNode;
  switch (path) {
    case "/":
    case "/s":
      page = null;
      break;
    case "/history":
      page = <HistoryClient />;
      break;
    case "/settings":
      page = <SettingsWorkspace />;
      break;
    case "/onboarding":
      page = <OnboardingFlow />;
      break;
    case "/account":
      page = <MemberCenterPage />;
      break;
    case "/analysis":
    case "/tasks":
      return <Redirect to="/history" />;
    default:
      return <NotFound />;
  }
  return (
    <RouteErrorBoundary>
      <Suspense fallback={null}>{page}</Suspense>
    </RouteErrorBoundary>
  );
}

export default function Workspace() {
  return (
    <AppShell>
      <RouteOutlet />
    </AppShell>
  );
}
