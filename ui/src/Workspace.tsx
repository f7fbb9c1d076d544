import { useEffect, type ReactNode } from "react";
import { AppShell } from "./shell/AppShell";
import { NotFound, RouteErrorBoundary } from "./shell/errors";
import { useNavigate, usePathname } from "./shell/router";
import { HistoryClient } from "./history/HistoryClient";
import { MemberCenterPage } from "./account/MemberCenterPage";
import { OnboardingFlow } from "./onboarding/OnboardingFlow";
import { SettingsWorkspace } from "./settings/SettingsWorkspace";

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
  return <RouteErrorBoundary>{page}</RouteErrorBoundary>;
}

export default function Workspace() {
  return (
    <AppShell>
      <RouteOutlet />
    </AppShell>
  );
}
