// The KovaaK's install guide that coach and history show while no local KovaaK's data is found.
import { useEffect, useState } from "react";
import { getKovaaKLocalDirectories } from "../services/api";
import { isDesktopRuntime } from "../platform/bridge";
import { useT } from "../services/i18n";
import { Notice } from "./index";
import { useDocumentVisible, usePolling } from "../lib/polling";
import type { KovaakDirectories } from "../services/responses";

export function shouldShowKovaakInstallGuide(answer: KovaakDirectories): boolean {
  return answer.stats?.source === "unavailable";
}

const GUIDE_RECHECK_MS = 30000;

export function useKovaakInstallGuide(): boolean {
  const [show, setShow] = useState(false);
  const visible = useDocumentVisible();
  // At mount, on window focus and whenever the page is shown or hidden.
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let live = true;
    const check = () => {
      getKovaaKLocalDirectories()
        .then((answer) => live && setShow(shouldShowKovaakInstallGuide(answer)))
        .catch(() => live && setShow(false));
    };
    check();
    window.addEventListener("focus", check);
    return () => {
      live = false;
      window.removeEventListener("focus", check);
    };
  }, [visible]);
  // And every 30 s while the guide is shown.
  usePolling(
    (signal) =>
      getKovaaKLocalDirectories()
        .then((answer) => !signal.aborted && setShow(shouldShowKovaakInstallGuide(answer)))
        .catch(() => !signal.aborted && setShow(false)),
    GUIDE_RECHECK_MS,
    { enabled: show },
  );
  return show;
}

export const KOVAAK_STORE_URL: string = import.meta.env?.VITE_MZ_KOVAAK_STORE_URL || "https://store.steampowered.com/app/824270/";

export function KovaakInstallGuideCard({ variant = "hero" }: { variant?: "hero" | "notice" }) {
  const tr = useT();
  const body = (
    <>
      <p>
        {tr("kovaak.guide.body")}{" "}
        <a href={KOVAAK_STORE_URL} target="_blank" rel="noopener noreferrer">
          {tr("kovaak.guide.storeLink")}
        </a>
      </p>
      <p className="kovaak-install-guide-hint">{tr("kovaak.guide.hint")}</p>
    </>
  );
  if (variant === "notice")
    return (
      <Notice tone="info" title={tr("kovaak.guide.title")}>
        {body}
      </Notice>
    );
  return (
    <aside className="task6-kovaak-guide">
      <strong>{tr("kovaak.guide.title")}</strong>
      {body}
    </aside>
  );
}
