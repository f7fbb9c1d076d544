// Knowledge base section: the official knowledge and imported packs, switching, uninstalling and the
// three-step import wizard.
import { useCallback, useEffect, useState } from "react";
import { activateKnowledgePack, getKnowledgePacks, importKnowledgePack, uninstallKnowledgePack } from "../services/api";
import { KnowledgePackImportError } from "../services/client";
import { dateLocale, useT } from "../services/i18n";
import { isDesktopRuntime, pickDesktopDirectory } from "../platform/bridge";
import { Button, Dialog, Notice } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import type { KnowledgePack as Pack, KnowledgePackList as PackList } from "../services/responses";
import type { SettingsFrame } from "./frame";
import { monthDay } from "./rules";

interface ImportResult {
  answer: { pack_id: string; pack_version?: string | number; warnings: string[] };
  entry: Pack | null;
}

const nameOf = (p: Pack) => p.display_name || p.pack_id;

interface Confirm {
  title: string;
  impact: string;
  action: () => Promise<void>;
}

const STEPS = ["settings.knowledge.wizardStepPick", "settings.knowledge.wizardStepVerify", "settings.knowledge.wizardStepActivate"] as const;

function ImportWizard({
  open,
  onClose,
  onImported,
  notify,
}: {
  open: boolean;
  onClose: () => void;
  onImported: () => Promise<PackList | null>;
  notify: (text: string) => void;
}) {
  const t = useT();
  const desktop = isDesktopRuntime();
  const [step, setStep] = useState(1);
  const [source, setSource] = useState<"folder" | "zip">("folder");
  const [path, setPath] = useState("");
  const [importing, setImporting] = useState(false);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [refusal, setRefusal] = useState<{ code: string; details: string[] } | null>(null);
  const [activating, setActivating] = useState(false);

  useEffect(() => {
    if (!open) return;
    setStep(1);
    setSource("folder");
    setPath("");
    setResult(null);
    setRefusal(null);
  }, [open]);

  const browse = async () => {
    try {
      const chosen = await pickDesktopDirectory(t("settings.knowledge.browseDialogTitle"));
      if (chosen) setPath(chosen);
    } catch {
      notify(t("settings.knowledge.pickerFailed"));
    }
  };

  const next = async () => {
    if (step === 1) {
      const trimmed = path.trim();
      if (!trimmed || importing) return;
      setImporting(true);
      try {
        const answer = await importKnowledgePack(trimmed);
        const list = await onImported().catch(() => null);
        setResult({ answer, entry: list?.packs.find((p) => p.pack_id === answer.pack_id) ?? null });
        setRefusal(null);
        setStep(2);
      } catch (error) {
        if (error instanceof KnowledgePackImportError) {
          setRefusal({ code: error.errorCode, details: error.details });
          setResult(null);
          setStep(2);
        } else {
          notify(t("settings.knowledge.importFailed"));
        }
      } finally {
        setImporting(false);
      }
    } else if (step === 2 && result) {
      setStep(3);
    }
  };

  const back = () => {
    setResult(null);
    setRefusal(null);
    setStep((s) => Math.max(1, s - 1));
  };

  const finish = async () => {
    if (!result || activating) return;
    setActivating(true);
    const name = result.entry ? nameOf(result.entry) : result.answer.pack_id;
    try {
      const answer = await activateKnowledgePack(result.answer.pack_id);
      await onImported().catch(() => null);
      onClose();
      notify(answer.warnings[0] ?? t("settings.knowledge.installedActivated", { name }));
    } catch {
      notify(t("settings.knowledge.activateFailed"));
    } finally {
      setActivating(false);
    }
  };

  const entry = result?.entry;
  const author = entry?.author || null;
  const footer = (
    <>
      <Button variant="ghost" onClick={onClose}>
        {t("settings.dialog.cancel")}
      </Button>
      {step > 1 && (
        <Button variant="secondary" disabled={importing} onClick={back}>
          {t("settings.provider.wizardPrev")}
        </Button>
      )}
      {step < 3 ? (
        <BusyButton variant="primary" busy={importing} disabled={step === 1 ? !path.trim() : !result} onClick={() => void next()}>
          {t(importing ? "settings.knowledge.checkingInstalling" : "settings.provider.wizardNext")}
        </BusyButton>
      ) : (
        <BusyButton variant="primary" busy={activating} disabled={!result} onClick={() => void finish()}>
          {t(activating ? "settings.knowledge.activating" : "settings.knowledge.finishAndActivate")}
        </BusyButton>
      )}
    </>
  );

  return (
    <Dialog open={open} onClose={onClose} title={t("settings.knowledge.wizardTitle", { step, total: 3 })} footer={footer} className="settings-wizard">
      <ol className="settings-steps" aria-label={t("settings.knowledge.wizardStepsAria")}>
        {STEPS.map((key, i) => (
          <li key={key} data-state={i + 1 < step ? "done" : i + 1 === step ? "current" : "todo"} aria-current={i + 1 === step ? "step" : undefined}>
            {`${i + 1}. ${t(key)}`}
          </li>
        ))}
      </ol>
      {step === 1 && (
        <div className="settings-panels">
          <div role="radiogroup" aria-label={t("settings.knowledge.sourceAria")} className="settings-cards">
            {(["folder", "zip"] as const).map((kind) => (
              <label key={kind} className="settings-card" data-selected={source === kind ? "true" : undefined}>
                <input type="radio" name="knowledge-source" checked={source === kind} onChange={() => setSource(kind)} />
                <span className="settings-list__main">
                  <strong>{t(kind === "folder" ? "settings.knowledge.sourceFolder" : "settings.knowledge.sourceZip")}</strong>
                  <span className="settings-muted">{t(kind === "folder" ? "settings.knowledge.sourceFolderSub" : "settings.knowledge.sourceZipSub")}</span>
                </span>
              </label>
            ))}
          </div>
          <label className="settings-field">
            <span className="settings-field__label">{t("settings.knowledge.pathLabel")}</span>
            <span className="settings-row">
              <input
                className="mz-field__control settings-grow"
                aria-label={t("settings.knowledge.pathAria")}
                placeholder={t("settings.knowledge.pathPlaceholder")}
                value={path}
                onChange={(e) => setPath(e.target.value)}
              />
              {desktop && (
                <Button variant="secondary" disabled={importing} onClick={() => void browse()}>
                  {t("settings.knowledge.browse")}
                </Button>
              )}
            </span>
          </label>
          <p className="settings-hint">{t(source === "folder" ? "settings.knowledge.folderHint" : "settings.knowledge.zipHint")}</p>
        </div>
      )}
      {step === 2 && refusal && (
        <div className="settings-panels">
          <Notice tone="error" title={t("settings.knowledge.verifyFailedTitle")}>
            {t("settings.knowledge.verifyFailedBody", { n: refusal.details.length })}
          </Notice>
          <ul className="settings-checks">
            {refusal.details.map((d, i) => (
              <li key={i} data-mark="error">
                ✗ {d}
              </li>
            ))}
          </ul>
        </div>
      )}
      {step === 2 && result && (
        <div className="settings-panels">
          <p className="settings-success-line">{t("settings.knowledge.verifyPassed")}</p>
          <ul className="settings-checks">
            <li data-mark="ok">✓ {`manifest.json · coach_knowledge_pack.v1 · ${result.answer.pack_id}@${String(result.answer.pack_version ?? "")}`}</li>
            <li data-mark="ok">✓ {t(entry?.has_mapping === true ? "settings.knowledge.mappingIncluded" : "settings.knowledge.knowledgeOnly")}</li>
            {result.answer.warnings.map((w, i) => (
              <li key={i} data-mark="warning">
                ⚠ {w}
              </li>
            ))}
          </ul>
          <p className="settings-hint">{t("settings.knowledge.installedNotActive")}</p>
        </div>
      )}
      {step === 3 && result && (
        <div className="settings-panels">
          <dl className="settings-summary">
            <dt>{t("settings.knowledge.nameLabel")}</dt>
            <dd>{entry ? nameOf(entry) : result.answer.pack_id}</dd>
            {author && (
              <>
                <dt>{t("settings.knowledge.authorLabel")}</dt>
                <dd>{author}</dd>
              </>
            )}
            <dt>{t("settings.knowledge.versionLabel")}</dt>
            <dd>{t("settings.knowledge.versionWithId", { version: String(result.answer.pack_version ?? ""), id: result.answer.pack_id })}</dd>
            <dt>{t("settings.knowledge.mappingLabel")}</dt>
            <dd>{t(entry?.has_mapping === true ? "settings.knowledge.mappingPresent" : "settings.knowledge.mappingAbsent")}</dd>
            <dt>{t("settings.knowledge.sourceLabel")}</dt>
            <dd>
              <code>{path.trim()}</code>
            </dd>
          </dl>
          <p className="settings-desc">{t("settings.knowledge.activateSummary")}</p>
          <Notice tone="warning" title={t("settings.knowledge.effectiveNoteTitle")}>
            {t("settings.knowledge.effectiveNoteBody")}
          </Notice>
        </div>
      )}
    </Dialog>
  );
}

export function KnowledgeSection({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  const desktop = isDesktopRuntime();
  const [list, setList] = useState<PackList | null>(null);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [wizardOpen, setWizardOpen] = useState(false);
  const { notify } = frame;

  const load = useCallback(async (): Promise<PackList | null> => {
    try {
      const next = await getKnowledgePacks();
      setList(next);
      setListError(false);
      return next;
    } catch {
      setListError(true);
      return null;
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    if (desktop) void load();
  }, [desktop, load]);

  if (!desktop) {
    return (
      <Notice tone="warning" title={t("settings.knowledge.desktopOnlyTitle")}>
        {t("settings.knowledge.desktopOnlyBody")}
      </Notice>
    );
  }

  const activate = async (target: string, success: string) => {
    try {
      const answer = await activateKnowledgePack(target);
      await load();
      notify(answer.warnings[0] ?? success);
    } catch {
      notify(t("settings.knowledge.switchFailed"));
    }
  };

  const uninstall = (pack: Pack) => {
    const active = list?.active === pack.pack_id;
    const name = nameOf(pack);
    setConfirm({
      title: t(active ? "settings.knowledge.uninstallActiveTitle" : "settings.knowledge.uninstallTitle", { name }),
      impact: t(active ? "settings.knowledge.uninstallActiveImpact" : "settings.knowledge.uninstallImpact", { name }),
      action: async () => {
        try {
          setList(await uninstallKnowledgePack(pack.pack_id));
          setDismissed(false);
          notify(t(active ? "settings.knowledge.uninstalledActive" : "settings.knowledge.uninstalled", { name }));
        } catch {
          notify(t("settings.knowledge.uninstallFailed"));
        }
      },
    });
  };

  const choose = (pack: Pack | null) => {
    if (!list) return;
    if (pack === null) {
      if (list.active === "official") return;
      setConfirm({
        title: t("settings.knowledge.deactivateTitle"),
        impact: t("settings.knowledge.deactivateImpact"),
        action: () => activate("official", t("settings.knowledge.deactivated")),
      });
      return;
    }
    if (list.active === pack.pack_id) return;
    if (pack.valid !== true) {
      notify(t("settings.knowledge.invalidPack"));
      return;
    }
    const name = nameOf(pack);
    setConfirm({
      title: t("settings.knowledge.switchTitle", { name }),
      impact: t("settings.knowledge.switchImpact", { name }),
      action: () => activate(pack.pack_id, t("settings.knowledge.activated", { name })),
    });
  };

  const runConfirm = async () => {
    const current = confirm;
    setConfirm(null);
    if (!current) return;
    try {
      await current.action();
    } catch {
      notify(t("settings.feedback.opIncomplete"));
    }
  };

  const firstInvalid = list?.packs.find((p) => p.valid !== true) ?? null;
  const activePack = list && list.active !== "official" ? (list.packs.find((p) => p.pack_id === list.active) ?? null) : null;
  const activeInvalid = !!activePack && activePack.valid !== true;
  const showFallback = !!list && !!firstInvalid && !dismissed && (list.active === "official" || activeInvalid);
  const rowKeys = (event: React.KeyboardEvent, pack: Pack | null) => {
    if (event.key === "Enter" && event.target === event.currentTarget) choose(pack);
  };

  return (
    <div className="settings-panels">
      {loading && (
        <p className="settings-muted" role="status">
          {t("settings.knowledge.loading")}
        </p>
      )}
      {!loading && listError && (
        <Notice tone="error" title={t("settings.knowledge.listErrorTitle")}>
          <p>{t("settings.knowledge.listErrorBody")}</p>
          <Button variant="secondary" size="compact" onClick={() => void load()}>
            {t("common.retry")}
          </Button>
        </Notice>
      )}
      {showFallback && firstInvalid && (
        <Notice tone="error" title={t("settings.knowledge.fallbackTitle")}>
          <p>{activeInvalid ? t("settings.knowledge.fallbackActiveInvalid") : t("settings.knowledge.fallbackInvalid", { name: nameOf(firstInvalid) })}</p>
          <div className="settings-actions">
            <Button variant="secondary" size="compact" onClick={() => setWizardOpen(true)}>
              {t("settings.knowledge.reimport")}
            </Button>
            <Button variant="ghost" size="compact" onClick={() => uninstall(firstInvalid)}>
              {t("settings.knowledge.uninstallThis")}
            </Button>
            <Button variant="ghost" size="compact" onClick={() => setDismissed(true)}>
              {t("settings.knowledge.gotIt")}
            </Button>
          </div>
        </Notice>
      )}
      {list && (
        <>
          <div className="settings-pack-list" role="list" aria-label={t("settings.knowledge.listAria")}>
            <div
              role="button"
              tabIndex={0}
              className="settings-pack"
              data-active={list.active === "official" ? "true" : undefined}
              title={t(list.active === "official" ? "settings.knowledge.inUse" : "settings.knowledge.backToOfficial")}
              onClick={() => choose(null)}
              onKeyDown={(e) => rowKeys(e, null)}
            >
              <span className="settings-list__main">
                <strong>
                  {t("settings.knowledge.officialName")}
                  {list.active === "official" && (
                    <span className="settings-badge" data-tone="ok">
                      {t("settings.knowledge.inUse")}
                    </span>
                  )}
                </strong>
                <span className="settings-muted">{t("settings.knowledge.officialSub")}</span>
              </span>
              <span className="settings-dot" data-tone="ready" aria-hidden="true" />
            </div>
            {list.packs.length > 0 && <hr className="settings-separator" />}
            {list.packs.map((pack) => {
              const active = list.active === pack.pack_id;
              const valid = pack.valid;
              const day = monthDay(pack.installed_at, dateLocale());
              const sub = [
                pack.author ? `${pack.author} · ` : "",
                `v${String(pack.pack_version ?? "")}`,
                day ? t("settings.knowledge.installedOn", { day }) : "",
                ` · ${pack.pack_id}`,
              ].join("");
              return (
                <div
                  key={pack.pack_id}
                  role="button"
                  tabIndex={0}
                  className="settings-pack"
                  data-pack-id={pack.pack_id}
                  data-active={active ? "true" : undefined}
                  title={t(active ? "settings.knowledge.inUse" : valid ? "settings.knowledge.switchToPack" : "settings.knowledge.invalidTitle")}
                  onClick={() => choose(pack)}
                  onKeyDown={(e) => rowKeys(e, pack)}
                >
                  <span className="settings-list__main">
                    <strong>
                      {nameOf(pack)}
                      {pack.has_mapping === true && (
                        <span className="settings-badge" title={t("settings.knowledge.mappingBadgeTitle")}>
                          {t("settings.knowledge.mappingBadge")}
                        </span>
                      )}
                      {active && (
                        <span className="settings-badge" data-tone="ok">
                          {t("settings.knowledge.inUse")}
                        </span>
                      )}
                    </strong>
                    <span className="settings-muted">{sub}</span>
                  </span>
                  <span className="settings-pack__side">
                    <span className="settings-dot" data-tone={valid ? "ready" : "error"} aria-hidden="true" />
                    {!valid && (
                      <span className="settings-badge" data-tone="error">
                        {t("settings.knowledge.invalidBadge")}
                      </span>
                    )}
                    <Button
                      variant="ghost"
                      size="compact"
                      onClick={(e) => {
                        e.stopPropagation();
                        uninstall(pack);
                      }}
                    >
                      {t("settings.knowledge.uninstall")}
                    </Button>
                  </span>
                </div>
              );
            })}
            {list.packs.length === 0 && <p className="settings-muted">{t("settings.knowledge.emptyPacks")}</p>}
          </div>
          <div className="settings-actions">
            <Button variant="primary" onClick={() => setWizardOpen(true)}>
              {t("settings.knowledge.importButton")}
            </Button>
            <span className="settings-hint">{t("settings.knowledge.importHint")}</span>
          </div>
        </>
      )}
      <Dialog
        open={confirm !== null}
        onClose={() => setConfirm(null)}
        title={confirm?.title || t("settings.dialog.confirmTitle")}
        footer={
          <>
            <Button variant="ghost" onClick={() => setConfirm(null)}>
              {t("settings.dialog.cancel")}
            </Button>
            <Button variant="danger" onClick={() => void runConfirm()}>
              {t("settings.dialog.confirm")}
            </Button>
          </>
        }
      >
        <p>{confirm?.impact}</p>
      </Dialog>
      <ImportWizard open={wizardOpen} onClose={() => setWizardOpen(false)} onImported={load} notify={notify} />
    </div>
  );
}
