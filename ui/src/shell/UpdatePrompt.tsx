import { useEffect, useId, useRef, useState } from "react";
import { Button } from "../kit/index";
import { useLocale, useT } from "../services/i18n";
import { formatDownloadSpeed, formatDownloadedMb, splitChangelogItem, type ChangelogEntry, type DesktopUpdate, type DownloadProgress } from "../services/updates";

export function UpdatePrompt({ update, onDismiss, blocked = false }: { update: DesktopUpdate; onDismiss: () => void; blocked?: boolean }) {
  const t = useT();
  const noteId = useId();
  const [state, setState] = useState<"ready" | "installing" | "failed">("ready");
  const [shown, setShown] = useState<DownloadProgress | null>(null);
  const latest = useRef<DownloadProgress | null>(null);
  const frame = useRef<number | null>(null);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  // An alert dialog takes the focus when it appears and gives it back when it goes.
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = root.current;
    const previous = document.activeElement as HTMLElement | null;
    el?.querySelector<HTMLElement>("button:not([disabled])")?.focus();
    return () => {
      const active = document.activeElement;
      if ((active === null || active === document.body || el?.contains(active)) && previous?.isConnected) previous.focus();
    };
  }, []);

  const install = () => {
    setState("installing");
    latest.current = null;
    setShown(null);
    update
      .install((record) => {
        latest.current = record;
        if (record.finished) {
          if (frame.current !== null) cancelAnimationFrame(frame.current);
          frame.current = null;
          setShown(record);
        } else if (frame.current === null) {
          frame.current = requestAnimationFrame(() => {
            frame.current = null;
            setShown(latest.current);
          });
        }
      })
      .catch(() => {
        latest.current = null;
        setShown(null);
        setState("failed");
      });
  };

  const progress = shown ?? { contentLength: null, downloadedBytes: 0, bytesPerSecond: 0, finished: false };
  const fraction = progress.contentLength ? Math.min(1, progress.downloadedBytes / progress.contentLength) : null;
  const note =
    state === "installing"
      ? progress.finished
        ? "update.prompt.noteDownloadedInstalling"
        : "update.prompt.noteDownloading"
      : state === "failed"
        ? "update.prompt.noteFailed"
        : blocked
          ? "update.prompt.noteCoachBusy"
          : "update.prompt.noteReady";
  const left =
    fraction === null
      ? formatDownloadedMb(progress.downloadedBytes)
      : `${formatDownloadedMb(progress.downloadedBytes)} / ${formatDownloadedMb(progress.contentLength ?? 0)}`;
  const right = progress.finished
    ? "100%"
    : fraction === null
      ? formatDownloadSpeed(progress.bytesPerSecond)
      : `${Math.floor(fraction * 100)}% · ${formatDownloadSpeed(progress.bytesPerSecond)}`;

  return (
    <div ref={root} className="task3-update-prompt" role="alertdialog" aria-label={t("update.prompt.ariaLabel")} aria-describedby={noteId}>
      <p className="task3-update-prompt__title">{t("update.prompt.title", { version: update.version })}</p>
      <p className="task3-update-prompt__note" id={noteId}>
        {t(note)}
      </p>
      {state === "installing" && (
        <>
          <div className="task3-update-prompt__bar" data-indeterminate={fraction === null ? "true" : undefined}>
            <div className="task3-update-prompt__fill" style={fraction === null ? undefined : { width: `${fraction * 100}%` }} />
          </div>
          <div className="task3-update-prompt__figures">
            <span>{left}</span>
            <span>{right}</span>
          </div>
        </>
      )}
      <div className="task3-update-prompt__actions">
        <Button size="compact" disabled={state === "installing" || blocked} onClick={install}>
          {t(state === "failed" ? "update.prompt.retry" : "update.prompt.installNow")}
        </Button>
        <Button size="compact" variant="secondary" disabled={state === "installing"} onClick={onDismiss}>
          {t("update.prompt.later")}
        </Button>
      </div>
    </div>
  );
}

const TAG_KEYS = { new: "release.notice.tagNew", imp: "release.notice.tagImp", fix: "release.notice.tagFix" } as const;

export function ReleaseNotice({ entry, onDismiss, onOpenFullLog }: { entry: ChangelogEntry; onDismiss: () => void; onOpenFullLog: () => void }) {
  const t = useT();
  const { locale } = useLocale();
  return (
    <div className="task3-release-notice" role="dialog" aria-label={t("release.notice.ariaLabel")}>
      <p className="task3-release-notice__kicker">{t("release.notice.kicker", { version: entry.version })}</p>
      <p className="task3-release-notice__title">{t("release.notice.title")}</p>
      <ul className="task3-release-notice__list">
        {entry.items.slice(0, 3).map((item, index) => {
          const { main, detail } = splitChangelogItem(item, locale);
          return (
            <li key={index} className="task3-release-notice__item">
              <span className="task3-release-notice__tag" data-type={item.type}>
                {t(TAG_KEYS[item.type] ?? TAG_KEYS.new)}
              </span>
              <span className="task3-release-notice__text">
                <span>{main}</span>
                {detail && <small>{detail}</small>}
              </span>
            </li>
          );
        })}
      </ul>
      <div className="task3-release-notice__foot">
        <Button size="compact" onClick={onDismiss}>
          {t("release.notice.dismiss")}
        </Button>
        <button type="button" className="task3-release-notice__link" onClick={onOpenFullLog}>
          {t("release.notice.fullLog")}
        </button>
      </div>
    </div>
  );
}
