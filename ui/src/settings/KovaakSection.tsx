// KovaaK section: the Stats and Performance folders the local runtime watches, and the online
// scores source (a Steam profile).
import { useCallback, useEffect, useState } from "react";
import {
  deleteKovaaKConnection,
  getKovaaKConnection,
  getKovaaKLocalDirectories,
  getKovaaKScores,
  refreshKovaaKConnection,
  saveKovaaKConnection,
  saveKovaaKLocalDirectories,
} from "../services/api";
import { dateLocale, useT, type TextKey } from "../services/i18n";
import { isDesktopRuntime, pickDesktopDirectory } from "../platform/bridge";
import { Button, Dialog, Notice, Panel } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import type { KovaakDirectories, KovaakScores } from "../services/responses";
import { useOneAtATime } from "../lib/oneAtATime";
import { folderStatus, isSteamIdentity, refusedInput } from "./rules";

type Kind = "stats" | "performance";
const KINDS: { kind: Kind; label: TextKey; picker: TextKey; desc: TextKey }[] = [
  { kind: "stats", label: "kovaak.directories.statsLabel", picker: "kovaak.directories.statsPickerTitle", desc: "kovaak.directories.statsDesc" },
  {
    kind: "performance",
    label: "kovaak.directories.performanceLabel",
    picker: "kovaak.directories.performancePickerTitle",
    desc: "kovaak.directories.performanceDesc",
  },
];

type Tone = "success" | "warning" | "error";
// Kept as its key, not as text: the notice is worded when drawn, in the language shown then.
interface PanelNotice {
  tone: Tone;
  key: TextKey;
}

function NoticeLine({ notice }: { notice: PanelNotice | null }) {
  const t = useT();
  if (!notice) return null;
  if (notice.tone === "success")
    return (
      <p className="settings-success-line" role="status">
        {t(notice.key)}
      </p>
    );
  return <Notice tone={notice.tone}>{t(notice.key)}</Notice>;
}

const hasPath = (entry: KovaakDirectories["stats"]) => !!entry?.path;

function FoldersPanel() {
  const t = useT();
  const desktop = isDesktopRuntime();
  const [dirs, setDirs] = useState<KovaakDirectories | null>(null);
  const [chosen, setChosen] = useState<Partial<Record<Kind, string>>>({});
  const [phase, setPhase] = useState<"loading" | "idle" | "selecting" | "saving">("loading");
  // The folder whose picker is open: its button shows the wait and keeps the focus.
  const [picking, setPicking] = useState<Kind | "both" | null>(null);
  const [notice, setNotice] = useState<PanelNotice | null>(null);
  const once = useOneAtATime();

  useEffect(() => {
    if (!desktop) return;
    setNotice(null);
    getKovaaKLocalDirectories()
      .then((answer) => setDirs(answer))
      .catch(() => setNotice({ tone: "error", key: "kovaak.directories.readFailed" }))
      .finally(() => setPhase("idle"));
  }, [desktop]);

  if (!desktop) {
    return (
      <Notice tone="warning" title={t("kovaak.directories.desktopOnlyTitle")}>
        {t("kovaak.directories.desktopOnlyBody")}
      </Notice>
    );
  }

  /** Asks for one folder; resolves to the chosen path or null (cancelled or failed). */
  const pick = async (kind: Kind, from: Kind | "both" = kind): Promise<string | null> => {
    setPhase("selecting");
    setPicking(from);
    setNotice(null);
    try {
      const path = await pickDesktopDirectory(t(KINDS.find((k) => k.kind === kind)!.picker));
      if (path) setChosen((c) => ({ ...c, [kind]: path }));
      return path;
    } catch {
      setNotice({ tone: "error", key: "kovaak.directories.pickerFailed" });
      return null;
    } finally {
      setPhase("idle");
      setPicking(null);
    }
  };

  const changeBoth = async () => {
    await pick("stats", "both");
    await pick("performance", "both");
  };

  const save = once(async () => {
    if (!chosen.stats || !chosen.performance) {
      setNotice({ tone: "error", key: "kovaak.directories.bothRequired" });
      return;
    }
    setPhase("saving");
    setNotice(null);
    try {
      const answer = await saveKovaaKLocalDirectories({ stats_dir: chosen.stats, performance_dir: chosen.performance });
      setDirs(answer);
      setChosen({});
      if (answer.activation === "failed") setNotice({ tone: "warning", key: "kovaak.directories.savedWatcherFailed" });
      else if (answer.stats?.matching_files === "no_matching_files" || answer.performance?.matching_files === "no_matching_files") {
        setNotice({ tone: "warning", key: "kovaak.directories.savedAutoExport" });
      }
    } catch (error) {
      setNotice({ tone: "error", key: refusedInput(error) ? "kovaak.directories.saveFailed" : "kovaak.directories.saveServiceFailed" });
    } finally {
      setPhase("idle");
    }
  });

  const idle = phase === "idle";
  const compact = hasPath(dirs?.stats) && hasPath(dirs?.performance) && !chosen.stats && !chosen.performance;
  const both = dirs?.stats?.matching_files === "found" && dirs?.performance?.matching_files === "found";
  const countOf = (e: KovaakDirectories["stats"]) => e?.matching_file_count ?? 0;

  return (
    <Panel title={t("kovaak.directories.sectionTitle")} id="kovaak-directories">
      {phase === "loading" && (
        <p className="settings-muted" role="status">
          {t("kovaak.directories.loading")}
        </p>
      )}
      <NoticeLine notice={notice} />
      {compact ? (
        <>
          <p className="settings-desc" data-role="folders-line">
            {both
              ? t("kovaak.directories.mergedFound", { stats: countOf(dirs?.stats), performance: countOf(dirs?.performance) })
              : t("kovaak.directories.mergedStatus", { stats: folderStatus(dirs?.stats, t), performance: folderStatus(dirs?.performance, t) })}
          </p>
          <p className="settings-hint">{t("kovaak.directories.autoDiscovered")}</p>
          <div className="settings-actions">
            <BusyButton variant="secondary" busy={picking === "both"} disabled={!idle} onClick={() => void changeBoth()}>
              {t("kovaak.directories.changeFolders")}
            </BusyButton>
          </div>
        </>
      ) : (
        phase !== "loading" && (
          <>
            <p className="settings-desc">{t("kovaak.directories.settingsDesc")}</p>
            {KINDS.map(({ kind, label, desc }) => {
              const entry = dirs?.[kind];
              return (
                <div key={kind} className="settings-row settings-folder-row" data-kind={kind}>
                  <span className="settings-list__main">
                    <strong>{t(label)}</strong>
                    <span className="settings-muted">{t(desc)}</span>
                    <span data-role="folder-status">
                      {chosen[kind] ? t("kovaak.directories.selectedPending") : entry ? folderStatus(entry, t) : t("kovaak.directories.statusUnknown")}
                    </span>
                  </span>
                  <BusyButton variant="secondary" size="compact" busy={picking === kind} disabled={!idle} onClick={() => void pick(kind)}>
                    {t(chosen[kind] || hasPath(entry) ? "kovaak.directories.changeFolders" : "kovaak.directories.selectFolder")}
                  </BusyButton>
                </div>
              );
            })}
            <p className="settings-hint">{t("kovaak.directories.manualHint")}</p>
            <div className="settings-actions">
              <BusyButton variant="primary" busy={phase === "saving"} disabled={!idle || !chosen.stats || !chosen.performance} onClick={() => void save()}>
                {t("kovaak.directories.saveAndEnable")}
              </BusyButton>
            </div>
          </>
        )
      )}
    </Panel>
  );
}

function observedText(observed: string | null | undefined, t: ReturnType<typeof useT>): string {
  if (!observed) return t("kovaak.connection.observedNone");
  const d = new Date(observed);
  if (Number.isNaN(d.getTime())) return t("kovaak.connection.observedFallback");
  return d.toLocaleString(dateLocale(), { dateStyle: "medium", timeStyle: "short" });
}

function ConnectionPanel() {
  const t = useT();
  const [connected, setConnected] = useState(false);
  const [scores, setScores] = useState<KovaakScores | null>(null);
  const [input, setInput] = useState("");
  const [invalid, setInvalid] = useState(false);
  const [notice, setNotice] = useState<PanelNotice | null>(null);
  const [phase, setPhase] = useState<"loading" | "idle" | "saving" | "refreshing" | "removing">("loading");
  const [stopOpen, setStopOpen] = useState(false);
  const once = useOneAtATime();

  const load = useCallback(async () => {
    setPhase("loading");
    const [connection, read] = await Promise.allSettled([getKovaaKConnection(), getKovaaKScores()]);
    if (connection.status === "fulfilled") setConnected(connection.value.connected);
    if (read.status === "fulfilled") setScores(read.value);
    if (connection.status === "rejected") setNotice({ tone: "error", key: "kovaak.connection.readFailed" });
    else if (read.status === "rejected") setNotice({ tone: "error", key: "kovaak.connection.scoresReadFailed" });
    else setNotice(null);
    setPhase("idle");
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const refresh = async () => {
    setPhase("refreshing");
    setNotice(null);
    const before = scores?.availability;
    try {
      await refreshKovaaKConnection();
      setScores(await getKovaaKScores());
      setNotice({ tone: "success", key: "kovaak.connection.scoresUpdated" });
    } catch {
      setNotice(
        before === "available" ? { tone: "warning", key: "kovaak.connection.refreshNoUpdate" } : { tone: "error", key: "kovaak.connection.refreshNoScores" },
      );
    } finally {
      setPhase("idle");
    }
  };

  const readScores = async () => {
    const text = input.trim();
    if (!isSteamIdentity(text)) {
      setInvalid(true);
      return;
    }
    setPhase("saving");
    setInvalid(false);
    setNotice(null);
    try {
      await saveKovaaKConnection(text);
    } catch (error) {
      setNotice({ tone: "error", key: refusedInput(error) ? "kovaak.connection.saveFailed" : "kovaak.connection.saveServiceFailed" });
      setPhase("idle");
      return;
    }
    setConnected(true);
    setInput("");
    await refresh();
  };

  const stopUsing = async () => {
    setPhase("removing");
    try {
      await deleteKovaaKConnection();
      setConnected(false);
      setScores(null);
      setNotice({ tone: "success", key: "kovaak.connection.removed" });
    } catch {
      setNotice({ tone: "error", key: "kovaak.connection.removeFailed" });
    } finally {
      setStopOpen(false);
      setPhase("idle");
    }
  };

  const busy = phase !== "idle";
  if (phase === "loading") {
    return (
      <Panel title={t("kovaak.connection.settingsTitle")}>
        <p className="settings-muted" role="status">
          {t("kovaak.connection.loading")}
        </p>
        <p className="settings-hint">{t("kovaak.connection.loadingHint")}</p>
        <div className="settings-placeholder-bar" />
        <div className="settings-placeholder-bar" />
      </Panel>
    );
  }

  return (
    <Panel title={connected ? t("kovaak.connection.connectedTitle") : t("kovaak.connection.settingsTitle")} data-connected={connected ? "true" : undefined}>
      {connected ? (
        <>
          <p className="settings-success-line" role="status">
            ● {t("kovaak.connection.connected")}
          </p>
          <p className="settings-desc">{t("kovaak.connection.lastSync", { time: observedText(scores?.observed_at, t) })}</p>
          <div className="settings-actions">
            <BusyButton variant="secondary" busy={phase === "refreshing"} disabled={busy} onClick={() => void once(refresh)()}>
              {t(phase === "refreshing" ? "kovaak.connection.refreshing" : "kovaak.connection.refreshScores")}
            </BusyButton>
            <Button variant="ghost" disabled={busy} onClick={() => setStopOpen(true)}>
              {t("kovaak.connection.stopUsingSource")}
            </Button>
          </div>
          <NoticeLine notice={notice} />
        </>
      ) : (
        <>
          <p className="settings-desc">{t("kovaak.connection.settingsDesc")}</p>
          <div className="settings-row">
            <input
              className="mz-field__control settings-grow"
              aria-label={t("kovaak.connection.inputAria")}
              aria-invalid={invalid || undefined}
              placeholder={t("kovaak.connection.inputPlaceholder")}
              value={input}
              onChange={(e) => {
                setInput(e.target.value);
                setInvalid(false);
              }}
            />
            <BusyButton variant="primary" busy={phase === "saving"} disabled={busy} onClick={() => void once(readScores)()}>
              {t(phase === "saving" ? "kovaak.connection.reading" : "kovaak.connection.readScores")}
            </BusyButton>
          </div>
          {invalid && (
            <p className="settings-error-line" role="alert">
              ⚠ {t("kovaak.connection.steamIdInvalidDetail")}
            </p>
          )}
          <NoticeLine notice={notice} />
        </>
      )}
      <Dialog
        open={stopOpen}
        onClose={() => phase !== "removing" && setStopOpen(false)}
        title={t("kovaak.connection.stopUsingTitle")}
        footer={
          <>
            <Button variant="ghost" disabled={phase === "removing"} onClick={() => setStopOpen(false)}>
              {t("kovaak.connection.cancel")}
            </Button>
            <BusyButton variant="danger" busy={phase === "removing"} onClick={() => void once(stopUsing)()}>
              {t("kovaak.connection.stopUsing")}
            </BusyButton>
          </>
        }
      >
        <p>{t("kovaak.connection.stopUsingBody")}</p>
      </Dialog>
    </Panel>
  );
}

export function KovaakSection() {
  return (
    <div className="settings-panels">
      <FoldersPanel />
      <ConnectionPanel />
    </div>
  );
}
