// General section: theme, language, profile defaults and app updates.
import { useEffect, useId, useRef, useState } from "react";
import { deleteCalibrationProfile, saveCalibrationProfile } from "../services/api";
import { useLocale, useT, type Locale, type TextKey } from "../services/i18n";
import { getAppVersion, isDesktopRuntime } from "../platform/bridge";
import { useCoachRunActive } from "../services/coachRunActive";
import { Button, Panel } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import { useTheme } from "../kit/theme";
import type { ThemePreference } from "../kit/tokens";
import { checkForDesktopUpdate, formatDownloadedMb, formatDownloadSpeed, type DesktopUpdate, type DownloadProgress } from "../services/updates";
import { useOneAtATime } from "../lib/oneAtATime";
import type { SettingsFrame } from "./frame";
import { calibrationFields, calibrationText, profileAction, refusedInput, type CalibrationLike } from "./rules";

const THEMES: ThemePreference[] = ["light", "dark", "system"];
const LANGUAGES: { value: Locale; key: TextKey }[] = [
  { value: "zh-CN", key: "settings.language.zh" },
  { value: "en-US", key: "settings.language.en" },
];

function ThemePanel() {
  const t = useT();
  const { preference, setPreference } = useTheme();
  return (
    <Panel title={t("settings.theme.title")}>
      <p className="settings-desc">{t("settings.theme.desc")}</p>
      <div role="radiogroup" aria-label={t("settings.theme.modeAria")} className="settings-cards">
        {THEMES.map((value) => (
          <label key={value} className="settings-card" data-selected={preference === value ? "true" : undefined}>
            <input type="radio" name="settings-theme" value={value} checked={preference === value} onChange={() => setPreference(value)} />
            <span className="settings-swatch" data-swatch={value} aria-hidden="true" />
            <span>{t(`settings.theme.${value}`)}</span>
          </label>
        ))}
      </div>
    </Panel>
  );
}

function LanguagePanel() {
  const t = useT();
  const { locale, setLocale } = useLocale();
  return (
    <Panel title={t("settings.language.title")}>
      <p className="settings-desc">{t("settings.language.desc")}</p>
      <div role="radiogroup" aria-label={t("settings.language.choiceAria")} className="settings-cards">
        {LANGUAGES.map(({ value, key }) => (
          <label key={value} className="settings-card" data-selected={locale === value ? "true" : undefined}>
            <input type="radio" name="settings-locale" value={value} checked={locale === value} onChange={() => setLocale(value)} />
            <span>{t(key)}</span>
          </label>
        ))}
      </div>
    </Panel>
  );
}

function ProfileDefaultsPanel({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  const [stored, setStored] = useState<CalibrationLike | null>(frame.calibration);
  const [cm, setCm] = useState("");
  const [fov, setFov] = useState("");
  const [busy, setBusy] = useState(false);

  // A new answer of the page's load replaces the stored profile and both field texts.
  useEffect(() => {
    setStored(frame.calibration);
    setCm(calibrationText(frame.calibration?.values?.cm_per_360));
    setFov(calibrationText(frame.calibration?.values?.fov));
  }, [frame.calibration]);

  const read = frame.runs.find((r) => r.stats_calibration && typeof r.stats_calibration === "object")?.stats_calibration as
    { cm_per_360?: unknown; fov?: unknown } | undefined;
  const placeholder = (value: unknown) => calibrationText(value) || t("settings.profile.unsetPlaceholder");
  const action = profileAction(stored, cm, fov);
  const deleting = action.kind === "delete";
  const fields = calibrationFields(cm, fov);
  const refusal = (field: (typeof fields)["cm"]) => ("error" in field ? field.error : null);

  const once = useOneAtATime();
  // A save turns the button into Delete under the pointer and the focus. Whatever else that gesture
  // brings must not delete what was just stored: the second click of a double click, clicks repeated by
  // a user who saw no change yet, Enter pressed again or held. So after a save, Delete is held until the
  // pointer has left the button or the focus has. The pointer coming onto it does not count: Delete,
  // wider than Save, grows under a pointer resting beside Save, and the browser takes that as an entry.
  // A leave while the save is under way counts too: the user who moved off and came back meant it.
  const [held, setHeld] = useState(false);
  const leftSincePress = useRef(false);
  const release = () => {
    leftSincePress.current = true;
    setHeld(false);
  };
  const heldWhy = useId();
  // A delete turns the button into a Save with nothing to save. If the focus was on it, it stays there:
  // the button is marked aria-disabled, not disabled, until the focus leaves it.
  const button = useRef<HTMLButtonElement>(null);
  const [keepFocus, setKeepFocus] = useState(false);
  const save = once(async () => {
    if (!("value" in fields.cm && "value" in fields.fov)) return;
    setBusy(true);
    leftSincePress.current = false;
    try {
      const answer = await saveCalibrationProfile({ cm_per_360: fields.cm.value, fov: fields.fov.value });
      setStored(answer);
      setHeld(!leftSincePress.current);
      frame.notify(t("settings.feedback.profileSaved"));
    } catch (error) {
      frame.notify(t(refusedInput(error) ? "settings.feedback.profileSaveFailed" : "settings.feedback.profileSaveServiceFailed"));
    } finally {
      setBusy(false);
    }
  });
  const remove = once(async () => {
    setBusy(true);
    try {
      const answer = await deleteCalibrationProfile();
      setStored(answer);
      setCm(calibrationText(answer.values?.cm_per_360));
      setFov(calibrationText(answer.values?.fov));
      setKeepFocus(button.current === document.activeElement);
      frame.notify(t("settings.feedback.profileDeleted"));
    } catch {
      frame.notify(t("settings.feedback.profileDeleteFailed"));
    } finally {
      setBusy(false);
    }
  });

  const holding = deleting && held;
  const inert = busy || holding;
  const idle = !deleting && !action.enabled;

  return (
    <Panel title={t("settings.profile.defaultsTitle")} id="profile">
      <p className="settings-desc">{t("settings.profile.defaultsDesc")}</p>
      <div className="settings-fields">
        <CalibrationInput label="cm/360" value={cm} placeholder={placeholder(read?.cm_per_360)} error={refusal(fields.cm)} onChange={setCm} />
        <CalibrationInput label="FOV" value={fov} placeholder={placeholder(read?.fov)} error={refusal(fields.fov)} onChange={setFov} />
      </div>
      <div className="settings-actions">
        {/* One button for both. While it works, is held or keeps the focus after a delete it is marked
            aria-disabled, not disabled: a disabled button drops the focus to the page. */}
        <Button
          ref={button}
          variant={deleting ? "secondary" : "primary"}
          disabled={idle && !keepFocus}
          aria-disabled={inert || idle || undefined}
          aria-busy={busy || undefined}
          aria-describedby={holding && !busy ? heldWhy : undefined}
          onMouseLeave={release}
          onBlur={() => {
            release();
            setKeepFocus(false);
          }}
          onClick={() => {
            if (!inert && !idle) void (deleting ? remove() : save());
          }}
        >
          {t(deleting ? "settings.profile.delete" : "settings.profile.save")}
        </Button>
        {/* Read out with the held button, which a screen reader would otherwise call dimmed with no reason. */}
        <span id={heldWhy} hidden>
          {t("settings.profile.deleteHeld")}
        </span>
      </div>
    </Panel>
  );
}

// A text field, not type="number": the browser hides what a number field cannot read, and the user must
// see why "abc" or "500" is refused instead of it being saved as unset.
function CalibrationInput(props: { label: string; value: string; placeholder: string; error: TextKey | null; onChange: (text: string) => void }) {
  const t = useT();
  const id = useId();
  return (
    <label className="settings-field">
      <span className="settings-field__label">{props.label}</span>
      <input
        className="mz-field__control"
        type="text"
        inputMode="decimal"
        value={props.value}
        placeholder={props.placeholder}
        aria-invalid={props.error ? true : undefined}
        aria-describedby={props.error ? id : undefined}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {props.error && (
        <span className="settings-error-line" id={id} role="alert">
          {t(props.error)}
        </span>
      )}
    </label>
  );
}

type UpdatePhase = "idle" | "checking" | "available" | "latest" | "error";

function UpdatesPanel() {
  const t = useT();
  const desktop = isDesktopRuntime();
  const coachBusy = useCoachRunActive();
  const [version, setVersion] = useState<string | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  const [update, setUpdate] = useState<DesktopUpdate | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const pending = useRef<DownloadProgress | null>(null);
  const frame = useRef(0);

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    getAppVersion()
      .then((v) => live && setVersion(v))
      .catch(() => {});
    return () => {
      live = false;
      cancelAnimationFrame(frame.current);
    };
  }, [desktop]);

  if (!desktop) {
    return (
      <Panel title={t("settings.update.title")} id="app-update">
        <p className="settings-desc">{t("settings.update.browserOnly")}</p>
      </Panel>
    );
  }

  const check = async () => {
    setPhase("checking");
    try {
      const found = await checkForDesktopUpdate();
      setUpdate(found);
      setPhase(found ? "available" : "latest");
    } catch {
      setPhase("error");
    }
  };

  // Progress is drawn at most once per animation frame; the finishing report is drawn at once.
  const onProgress = (p: DownloadProgress) => {
    if (p.finished) {
      cancelAnimationFrame(frame.current);
      pending.current = null;
      setProgress(p);
      return;
    }
    const scheduled = pending.current !== null;
    pending.current = p;
    if (!scheduled) {
      frame.current = requestAnimationFrame(() => {
        if (pending.current) setProgress(pending.current);
        pending.current = null;
      });
    }
  };

  const install = async () => {
    if (!update) return;
    setInstalling(true);
    setProgress({ contentLength: null, downloadedBytes: 0, bytesPerSecond: 0, finished: false });
    try {
      await update.install(onProgress);
    } catch {
      cancelAnimationFrame(frame.current);
      pending.current = null;
      setProgress(null);
      setInstalling(false);
    }
  };

  const finished = installing && progress?.finished === true;
  const known = progress && typeof progress.contentLength === "number" && progress.contentLength > 0 ? progress.contentLength : null;
  const fraction = progress && known ? Math.min(1, progress.downloadedBytes / known) : null;
  let chip: { tone: string; text: string };
  if (installing && finished) chip = { tone: "new", text: t("settings.update.chipInstalling") };
  else if (installing && fraction !== null) chip = { tone: "new", text: t("settings.update.chipDownloading", { pct: Math.round(fraction * 100) }) };
  else if (installing) chip = { tone: "new", text: t("settings.update.chipDownloadingPlain") };
  else if (phase === "latest") chip = { tone: "ok", text: t("settings.update.chipLatest") };
  else if (phase === "checking") chip = { tone: "idle", text: t("settings.update.chipChecking") };
  else if (phase === "error") chip = { tone: "idle", text: t("settings.update.chipError") };
  else if (phase === "available") chip = { tone: "new", text: t("settings.update.chipAvailable") };
  else chip = { tone: "idle", text: t("settings.update.chipIdle") };

  let line = t("settings.update.currentVersion");
  if (version) line += t("settings.update.versionSuffix", { version });
  if (phase === "checking") line += t("settings.update.checkingSuffix");
  if (phase === "error") line += t("settings.update.errorSuffix");
  if (installing) line += t(finished ? "settings.update.installingSuffix" : "settings.update.downloadingSuffix");
  if (coachBusy) line += ` ${t("update.prompt.noteCoachBusy")}`;

  return (
    <Panel title={t("settings.update.title")} id="app-update">
      <div className="settings-row">
        <p className="settings-desc" data-role="version-line">
          {line}
        </p>
        <span className="settings-chip" data-tone={chip.tone}>
          {chip.text}
        </span>
      </div>
      {installing && progress && (
        <div className="settings-progress">
          <div className="settings-progress__bar" data-indeterminate={fraction === null ? "true" : undefined}>
            <div className="settings-progress__fill" style={fraction !== null ? { width: `${(fraction * 100).toFixed(1)}%` } : undefined} />
          </div>
          <p className="settings-progress__figures">
            {fraction !== null && `${Math.round(fraction * 100)}% · `}
            {known ? `${formatDownloadedMb(progress.downloadedBytes)} / ${formatDownloadedMb(known)}` : formatDownloadedMb(progress.downloadedBytes)}
            {" · "}
            {finished ? t("settings.update.installingSpeed") : formatDownloadSpeed(progress.bytesPerSecond)}
          </p>
        </div>
      )}
      <div className="settings-actions">
        <BusyButton variant="secondary" busy={phase === "checking"} disabled={installing} onClick={() => void check()}>
          {t("settings.update.checkButton")}
        </BusyButton>
        {phase === "available" && update && !installing && (
          <Button variant="primary" disabled={coachBusy} onClick={() => void install()}>
            {t("settings.update.updateTo", { version: update.version })}
          </Button>
        )}
      </div>
    </Panel>
  );
}

export function GeneralSection({ frame }: { frame: SettingsFrame }) {
  return (
    <div className="settings-panels">
      <ThemePanel />
      <LanguagePanel />
      <ProfileDefaultsPanel frame={frame} />
      <UpdatesPanel />
    </div>
  );
}
