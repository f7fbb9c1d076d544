import { useEffect, type ReactNode } from "react";
import { ThemeProvider } from "./shell/theme";
import { RuntimeGate } from "./shell/RuntimeGate";
import { AppShell } from "./shell/AppShell";
import { GlobalErrorBoundary, NotFound, RouteErrorBoundary } from "./shell/errors";
import { RouterProvider, useNavigate, usePathname } from "./shell/router";
import { HistoryClient, MemberCenterPage, OnboardingFlow, SettingsWorkspace } from "./pages/placeholders";

function normalise(pathname: string): string {
  return pathname.length > 1 ? pathname.replace(/\/+$/, "").replace(/\/index\.html$/, "") || "/" : pathname;
}

function Redirect({ to }: { to: string }) {
  const navigate = useNavigate();
  useEffect(() => navigate(to, { replace: true }), [navigate, to]);
  return null;
}

export function RouteOutlet() {
  const path = normalise(usePathname());
  let page: ReactNode;
  switch (path) {
    case "/":
    case "/index.html":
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

export function App({ url }: { url?: string }) {
  return (
    <GlobalErrorBoundary>
      <RouterProvider url={url}>
        <ThemeProvider>
          <RuntimeGate>
            <AppShell>
              <RouteOutlet />
            </AppShell>
          </RuntimeGate>
        </ThemeProvider>
      </RouterProvider>
    </GlobalErrorBoundary>
  );
}
