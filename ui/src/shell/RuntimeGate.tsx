import { useEffect, useState, type ReactNode } from "react";
import { awaitDesktopRuntimeConnection, RUNTIME_FAILED_CODE } from "../services/client";
import { isDesktopRuntime } from "../platform/bridge";
import { exportDesktopCaptureDiagnostics } from "../services/desktop";
import { useT, type TextKey } from "../services/i18n";
import { Button, ErrorState } from "../kit/index";
import { WindowControls } from "../kit/WindowControls";
import { revealShellWindow } from "./startScript";

export const SLOW_HINT_MS = 15000;
type GateState = "starting" | "ready" | "failed";

// The frameless window has no controls of its own: every full-window screen carries them.
function GlobalWindowControls() {
  return (
    <div className="task3-wincontrols-global">
      <WindowControls />
    </div>
  );
}

export function StartScreen({ slow }: { slow: boolean }) {
  const t = useT();
  return (
    <div className="task3-runtime-gate" data-state="starting">
      <GlobalWindowControls />
      <div className="task3-runtime-gate__column">
        <img className="task3-runtime-gate__mark" src="/logo-mark.png" alt="" width={72} height={72} />
        <p className="task3-runtime-gate__brand">Mirelo Zandit</p>
        <div className="task3-runtime-gate__track" aria-hidden="true">
          <div className="task3-runtime-gate__thumb" />
        </div>
        <p className="task3-runtime-gate__status" role="status">
          {t("desktop.runtime.starting")}
        </p>
        {slow && <p className="task3-runtime-gate__hint">{t("desktop.runtime.slowHint")}</p>}
      </div>
    </div>
  );
}

function FailureScreen() {
  const t = useT();
  const [message, setMessage] = useState<TextKey | null>(null);
  const exportDiagnostics = async () => {
    setMessage(null);
    try {
      const written = await exportDesktopCaptureDiagnostics();
      if (written) setMessage("desktop.runtime.exportDone");
    } catch {
      setMessage("desktop.runtime.exportFailed");
    }
  };
  return (
    <div className="task3-runtime-gate" data-state="failed">
      <GlobalWindowControls />
      <ErrorState className="task3-runtime-gate__failure" title={t("desktop.runtime.failedTitle")}>
        <img className="task3-runtime-gate__mark" src="/logo-mark.png" alt="" width={52} height={52} />
        <p>{t("desktop.runtime.failedBody")}</p>
        <Button variant="secondary" onClick={exportDiagnostics}>
          {t("desktop.runtime.exportDiagnostics")}
        </Button>
        {message && <p className="task3-runtime-gate__export-message">{t(message)}</p>}
      </ErrorState>
    </div>
  );
}

/** The start screen, adding the slow hint SLOW_HINT_MS after it appeared. */
export function WaitingScreen() {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setSlow(true), SLOW_HINT_MS);
    return () => clearTimeout(timer);
  }, []);
  return <StartScreen slow={slow} />;
}

export function RuntimeGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<GateState>("starting");

  // A page started by its start script has shown the window already; this shows one started without it.
  useEffect(() => {
    void revealShellWindow();
  }, []);

  useEffect(() => {
    if (!isDesktopRuntime()) {
      setState("ready");
      return;
    }
    let live = true;
    awaitDesktopRuntimeConnection().then(
      () => live && setState("ready"),
      (error: unknown) => {
        if (live && error instanceof Error && error.message === RUNTIME_FAILED_CODE) setState("failed");
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (state === "ready") return <>{children}</>;
  if (state === "failed") return <FailureScreen />;
  return <WaitingScreen />;
}
