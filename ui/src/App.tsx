import { lazy, Suspense } from "react";
import { ThemeProvider } from "./kit/theme";
import { RuntimeGate, StartScreen } from "./shell/RuntimeGate";
import { GlobalErrorBoundary } from "./shell/errors";
import { RouterProvider } from "./services/router";
import { withTexts } from "./shell/screenTexts";

// Everything behind the gate loads while the gate waits for the companion programs, so the first
// download holds only what the start screen needs; the frame's and the coach's texts come with it.
export const loadWorkspace = withTexts("workspace", () => import("./Workspace"));
const Workspace = lazy(loadWorkspace);

export function App({ url }: { url?: string }) {
  return (
    <GlobalErrorBoundary>
      <RouterProvider url={url}>
        <ThemeProvider>
          <RuntimeGate>
            <Suspense fallback={<StartScreen slow={false} />}>
              <Workspace />
            </Suspense>
          </RuntimeGate>
        </ThemeProvider>
      </RouterProvider>
    </GlobalErrorBoundary>
  );
}
