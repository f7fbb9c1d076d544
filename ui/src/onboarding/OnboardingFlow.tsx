// The first-run flow: connect a model service for the coach, then switch automatic capture on.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import "./onboarding.css";
import { completeOnboarding, getCaptureStatus } from "../services/api";
import { cancelComposerFocusRequest, requestComposerFocus } from "../services/composerFocus";
import { line, useT } from "../services/i18n";
import { isDesktopRuntime, setDesktopCaptureEnabled, startWindowDraggingOnBackground } from "../platform/bridge";
import { OFFICIAL_RELAY_PROVIDER_ID, type CustomProviderKind } from "../services/providerProfiles";
import { Button, Field, FieldControl, Notice } from "../kit/index";
import { useNavigate } from "../services/router";
import { WindowControls } from "../kit/WindowControls";
import { isMemberWizardType, wizardTypeLabel, wizardTypeOptions } from "../providers/formRules";
import { BaseUrlAdvice } from "../providers/BaseUrlAdvice";
import { AuthEvent, Menu, MenuOption, SecretField } from "./controls";
import { useOneAtATime } from "../lib/oneAtATime";
import { MemberPanel } from "./MemberPanel";
import { useMemberSignIn } from "./memberSignIn";
import { authModeText, captureReady, isStepTwoOpen } from "./rules";
import { CUSTOM_OPTION, useProviderConnection } from "./useProviderConnection";

type Json = Record<string, unknown>;
type MenuId = "provider" | "protocol" | "model";

export function OnboardingFlow() {
  const t = useT();
  const navigate = useNavigate();
  const ids = useId();
  const [step, setStep] = useState<1 | 2>(1);
  const [menu, setMenu] = useState<MenuId | null>(null);
  const [desktop, setDesktop] = useState(false);
  const [optIn, setOptIn] = useState(false);
  const [capture, setCapture] = useState<Json | null>(null);
  const [saving, setSaving] = useState(false);
  const once = useOneAtATime();
  const live = useRef(true);
  const connection = useProviderConnection();
  const memberPath = !!connection.provider && isMemberWizardType(connection.selected) && !connection.customMode;
  const member = useMemberSignIn(memberPath, desktop);
  const memberReady = memberPath && member.stage === "member" && connection.status !== "failed";

  useEffect(() => {
    live.current = true;
    setDesktop(isDesktopRuntime());
    return () => {
      live.current = false;
    };
  }, []);

  // Any press outside the menus closes them.
  useEffect(() => {
    if (!menu) return;
    const close = (event: MouseEvent) => {
      if (!(event.target as Element | null)?.closest?.(".mz-onboarding__menu")) setMenu(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menu]);

  const chooseProvider = (id: string) => {
    setMenu(null);
    connection.chooseProvider(id);
  };
  const chooseModel = (id: string) => {
    setMenu(null);
    connection.chooseModel(id);
  };

  // ---- step 2 ----
  useEffect(() => {
    if (step !== 2 || !isDesktopRuntime()) return;
    let current = true;
    getCaptureStatus()
      .then((answer) => current && setCapture(answer))
      .catch(() => current && setCapture(null));
    return () => {
      current = false;
    };
  }, [step]);

  const finish = once(async () => {
    setSaving(true);
    connection.setMessage(null);
    // From the press on, what the user types goes to the coach's composer.
    requestComposerFocus();
    try {
      if (!desktop || !optIn) throw new Error("capture not chosen");
      const switched = (await setDesktopCaptureEnabled(true)) as Json | null;
      const status = await getCaptureStatus();
      if (live.current) setCapture(status);
      if (!captureReady(switched, status)) throw new Error("capture not ready");
      const completed = await completeOnboarding();
      if (completed.availability !== "available") throw new Error("completion refused");
      navigate("/");
    } catch {
      cancelComposerFocusRequest();
      if (!live.current) return;
      connection.setMessage(line("onboarding.capture.saveFailed"));
      setSaving(false);
    }
  });

  // ---- view ----
  const options = wizardTypeOptions(connection.providers);
  const providerLabel = connection.customMode
    ? t("settings.provider.wizard.customProviderName")
    : (() => {
        const option = options.find((o) => o.id === connection.selected);
        return option ? wizardTypeLabel(option) : connection.provider?.provider_name || t("onboarding.provider.select");
      })();
  const modes = connection.provider?.auth_modes ?? [];
  const testDisabled =
    connection.status === "testing" ||
    connection.status === "authorizing" ||
    (connection.customMode && connection.discovery.state === "loading") ||
    (connection.catalogUnavailable && !connection.customMode) ||
    menu !== null ||
    !connection.formComplete;

  // Step 1's messages ("Connected · …") belong to step 1.
  const toCapture = () => {
    setStep(2);
    connection.setMessage(null);
  };

  // The pressed button goes away (Test becomes Continue, a step replaces the other): focus moves to
  // what the user needs next instead of falling to the page.
  const stepAction = useRef<HTMLButtonElement>(null);
  const captureFirst = useRef<HTMLInputElement>(null);
  const captureTitle = useRef<HTMLHeadingElement>(null);
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    if (step === 2) (captureFirst.current ?? captureTitle.current)?.focus();
    else stepAction.current?.focus();
  }, [step]);
  const tested = useRef(false);
  const testEnded = connection.status === "ready" || connection.status === "failed";
  useEffect(() => {
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (testEnded && tested.current && lost) stepAction.current?.focus();
  }, [testEnded, connection.status]);

  const menuProps = (id: MenuId) => ({
    open: menu === id,
    disabled: connection.ready,
    onToggle: () => setMenu(menu === id ? null : id),
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        setMenu(id);
      } else if (event.key === "Escape") setMenu(null);
    },
  });

  const providerPanel = (
    <section className="mz-onboarding__panel" aria-labelledby={`${ids}-title`}>
      <h1 id={`${ids}-title`} className="mz-onboarding__title">
        {t("onboarding.title")}
      </h1>
      <Field label="Provider" htmlFor={`${ids}-provider`}>
        <Menu id={`${ids}-provider`} label={providerLabel} {...menuProps("provider")} ariaLabel={t("onboarding.provider.optionsAria")}>
          {connection.providers.some((p) => p.provider_id === OFFICIAL_RELAY_PROVIDER_ID) && (
            <MenuOption
              selected={connection.selected === OFFICIAL_RELAY_PROVIDER_ID && !connection.customMode}
              onChoose={() => chooseProvider(OFFICIAL_RELAY_PROVIDER_ID)}
              hint={t("member.dropdown.hint")}
            >
              {t("member.provider.relayLabel")}
            </MenuOption>
          )}
          {connection.providers
            .filter((p) => p.provider_id !== OFFICIAL_RELAY_PROVIDER_ID)
            .map((p) => (
              <MenuOption
                key={p.provider_id}
                selected={connection.selected === p.provider_id && !connection.customMode}
                onChoose={() => chooseProvider(p.provider_id)}
                hint={(p.auth_modes ?? []).map(authModeText).join(" / ")}
              >
                {p.provider_name || p.provider_id}
              </MenuOption>
            ))}
          <MenuOption selected={connection.customMode} onChoose={() => chooseProvider(CUSTOM_OPTION)} hint={t("onboarding.provider.customHint")}>
            {t("settings.provider.wizard.customProviderName")}
          </MenuOption>
        </Menu>
      </Field>

      {connection.customMode ? (
        <>
          <Field label="Base URL" htmlFor={`${ids}-base`}>
            <FieldControl
              id={`${ids}-base`}
              value={connection.baseUrl}
              disabled={connection.ready}
              spellCheck={false}
              autoComplete="off"
              placeholder={connection.discovery.kind === "custom_anthropic_compatible" ? "https://api.example.com" : "https://api.example.com/v1"}
              onChange={(e) => connection.editCustom({ baseUrl: e.target.value })}
            />
            <BaseUrlAdvice baseUrl={connection.baseUrl} accepted={connection.plainHttpAccepted} onAccept={connection.setPlainHttpAccepted} />
          </Field>
          <SecretField
            id={`${ids}-key`}
            label={t("onboarding.apikey.label")}
            value={connection.apiKey}
            disabled={connection.ready}
            onChange={(v) => connection.editCustom({ apiKey: v })}
          />
          {connection.protocolShown && (
            <Field label={t("onboarding.protocol.label")} htmlFor={`${ids}-protocol`}>
              <Menu
                id={`${ids}-protocol`}
                label={
                  connection.discovery.protocolConfirmed
                    ? connection.discovery.kind === "custom_anthropic_compatible"
                      ? "Anthropic-compatible"
                      : "OpenAI-compatible"
                    : t("onboarding.protocol.select")
                }
                {...menuProps("protocol")}
                ariaLabel={t("onboarding.protocol.optionsAria")}
              >
                {(["custom_openai_compatible", "custom_anthropic_compatible"] as CustomProviderKind[]).map((kind) => (
                  <MenuOption
                    key={kind}
                    selected={connection.discovery.protocolConfirmed && connection.discovery.kind === kind}
                    onChoose={() => {
                      connection.confirmProtocol(kind);
                      setMenu(null);
                    }}
                  >
                    {kind === "custom_openai_compatible" ? "OpenAI-compatible" : "Anthropic-compatible"}
                  </MenuOption>
                ))}
              </Menu>
            </Field>
          )}
          {connection.discovery.state === "loading" && <p className="mz-onboarding__hint">{t("onboarding.model.loading")}</p>}
          {connection.discovery.message && (
            <p className="mz-onboarding__hint" data-tone={connection.discovery.error ? "error" : undefined}>
              {connection.discovery.message}
            </p>
          )}
          {connection.discovery.state === "loaded" && (
            <Field label="Model" htmlFor={`${ids}-model`}>
              <Menu
                id={`${ids}-model`}
                label={connection.customModel || t("onboarding.model.select")}
                {...menuProps("model")}
                ariaLabel={t("onboarding.model.optionsAria")}
              >
                <li role="presentation" className="mz-onboarding__menu-group">
                  {t("onboarding.model.available")}
                </li>
                {connection.discovery.models.map((m) => (
                  <MenuOption key={String(m.model_id)} selected={connection.customModel === m.model_id} onChoose={() => chooseModel(String(m.model_id))}>
                    {String(m.model_id)}
                  </MenuOption>
                ))}
                <MenuOption
                  selected={false}
                  onChoose={() => {
                    connection.setCustomModel("");
                    setMenu(null);
                    connection.discovery.enterManualMode();
                  }}
                >
                  {t("onboarding.model.notListed")}
                </MenuOption>
              </Menu>
            </Field>
          )}
          {connection.discovery.state === "manual" && (
            <Field label="Model ID" htmlFor={`${ids}-model-id`}>
              <FieldControl
                id={`${ids}-model-id`}
                value={connection.customModel}
                disabled={connection.ready}
                spellCheck={false}
                autoComplete="off"
                onChange={(e) => connection.setCustomModel(e.target.value)}
              />
            </Field>
          )}
        </>
      ) : (
        connection.provider && (
          <>
            {modes.length > 1 && (
              <div role="radiogroup" aria-label={t("onboarding.authMode.ariaLabel")} className="mz-choice-group">
                {modes.map((mode) => (
                  <label key={mode} className="mz-choice">
                    <input
                      type="radio"
                      name={`${ids}-mode`}
                      value={mode}
                      checked={connection.authMode === mode}
                      disabled={connection.ready}
                      onChange={() => {
                        connection.setAuthMode(mode);
                        connection.setStatus("idle");
                        connection.setMessage(null);
                      }}
                    />
                    {authModeText(mode)}
                  </label>
                ))}
              </div>
            )}
            {connection.authMode === "api_key" && (
              <SecretField
                id={`${ids}-key`}
                label={t("onboarding.apikey.label")}
                value={connection.apiKey}
                disabled={connection.ready}
                placeholder={connection.ready && connection.existing?.has_api_key === true ? t("onboarding.apikey.savedPlaceholder") : undefined}
                onChange={(v) => {
                  connection.setApiKey(v);
                  if (connection.status === "failed") connection.setStatus("idle");
                }}
              />
            )}
            {connection.modelDue && (
              <Field label="Model" htmlFor={`${ids}-model`}>
                <Menu
                  id={`${ids}-model`}
                  label={connection.model ? connection.modelName : t("onboarding.model.select")}
                  {...menuProps("model")}
                  ariaLabel={t("onboarding.model.optionsAria")}
                >
                  <li role="presentation" className="mz-onboarding__menu-group">
                    {connection.provider.provider_name || connection.provider.provider_id}
                  </li>
                  {(connection.provider.models ?? []).map((m) => (
                    <MenuOption key={m.model_id} selected={connection.model === m.model_id} onChoose={() => chooseModel(m.model_id)}>
                      {m.model_name || m.model_id}
                    </MenuOption>
                  ))}
                </Menu>
              </Field>
            )}
          </>
        )
      )}

      {connection.operation && (
        <div className="mz-onboarding__auth" aria-live="polite">
          {connection.operation.events.map((event, i) => (
            <AuthEvent key={i} event={event} />
          ))}
          {connection.operation.prompts.length > 0 && (
            <div className="mz-onboarding__prompt">
              <Field label={connection.operation.prompts[0].message ?? ""} htmlFor={`${ids}-prompt`}>
                <FieldControl
                  id={`${ids}-prompt`}
                  type={connection.operation.prompts[0].type === "secret" ? "password" : "text"}
                  autoComplete="off"
                  spellCheck={false}
                  value={connection.promptInput}
                  onChange={(e) => connection.setPromptInput(e.target.value)}
                />
              </Field>
              <Button variant="secondary" size="compact" onClick={() => void connection.submitPrompt()} disabled={!connection.promptInput}>
                {t("onboarding.auth.submit")}
              </Button>
            </div>
          )}
        </div>
      )}

      <div className="mz-onboarding__actions">
        <p className="mz-onboarding__status" role="status" dir="auto" data-tone={connection.statusLine?.tone}>
          {connection.statusLine?.text ?? ""}
        </p>
        {connection.ready ? (
          <Button ref={stepAction} onClick={toCapture}>
            {t("onboarding.actions.continue")}
          </Button>
        ) : (
          <Button
            ref={stepAction}
            onClick={() => {
              tested.current = true;
              void once(connection.testConnection)();
            }}
            disabled={testDisabled}
          >
            {t("onboarding.connect.test")}
          </Button>
        )}
      </div>
    </section>
  );

  const capturePanel = (
    <section className="mz-onboarding__panel" aria-labelledby={`${ids}-capture-title`}>
      <p className="mz-onboarding__eyebrow">{t("onboarding.capture.eyebrow")}</p>
      <h1 id={`${ids}-capture-title`} className="mz-onboarding__title" ref={captureTitle} tabIndex={-1}>
        {t("onboarding.capture.title")}
      </h1>
      <p className="mz-onboarding__lead">{t("onboarding.capture.lead")}</p>
      {desktop ? (
        <label className="mz-onboarding__opt-in">
          <input ref={captureFirst} type="checkbox" checked={optIn} onChange={(e) => setOptIn(e.target.checked)} />
          <span>
            <strong>{t("onboarding.capture.optInLabel")}</strong>
            <small>{t("onboarding.capture.optInNote")}</small>
          </span>
        </label>
      ) : (
        <Notice tone="info" title={t("onboarding.capture.browserTitle")}>
          {t("onboarding.capture.browserBody")}
        </Notice>
      )}
      {capture?.availability === "available" && (
        <dl className="mz-onboarding__facts">
          <dt>{t("onboarding.capture.platformSupported")}</dt>
          <dd>{t(capture.platform_supported === true ? "onboarding.capture.yes" : "onboarding.capture.no")}</dd>
          <dt>{t("onboarding.capture.rawInputPermission")}</dt>
          <dd>
            {t(
              capture.raw_input_permission === "granted"
                ? "onboarding.capture.permissionGranted"
                : capture.raw_input_permission === "denied"
                  ? "onboarding.capture.permissionDenied"
                  : "onboarding.capture.permissionPending",
            )}
          </dd>
          <dt>{t("onboarding.capture.currentCapture")}</dt>
          <dd>{t(capture.capture_enabled === true ? "onboarding.capture.captureEnabled" : "onboarding.capture.captureDisabled")}</dd>
        </dl>
      )}
      {connection.message.text && <Notice tone={connection.message.tone}>{connection.message.text}</Notice>}
      <div className="mz-onboarding__actions">
        <Button
          variant="secondary"
          onClick={() => {
            setStep(1);
            connection.setMessage(null);
          }}
        >
          {t("onboarding.capture.back")}
        </Button>
        {/* While it saves it is marked aria-disabled, not disabled: a disabled button drops the focus to
            the page, and a retry by Enter after a failure would find nothing to press. */}
        <Button
          onClick={() => {
            if (!saving) void finish();
          }}
          disabled={!saving && !isStepTwoOpen({ saving, desktop, optIn, ready: connection.ready, memberReady })}
          aria-disabled={saving || undefined}
          aria-busy={saving || undefined}
        >
          {t(saving ? "onboarding.capture.saving" : "onboarding.capture.enter")}
        </Button>
      </div>
    </section>
  );

  return (
    <div className="task3-onboarding mz-onboarding" data-page="onboarding">
      <header className="mz-onboarding__topbar" onMouseDown={startWindowDraggingOnBackground}>
        <span className="mz-onboarding__brand">Mirelo Zandit</span>
        <span className="mz-onboarding__spacer" />
        <WindowControls />
      </header>
      <main className="mz-onboarding__body">
        <ol className="mz-onboarding__progress" aria-label={t("onboarding.progress.ariaLabel", { step })}>
          <li data-active={step === 1 || undefined}>1</li>
          <li className="mz-onboarding__progress-separator" aria-hidden="true" />
          <li data-active={step === 2 || undefined}>2</li>
        </ol>
        {step === 2 ? (
          capturePanel
        ) : memberPath ? (
          <MemberPanel member={member} desktop={desktop} onContinue={toCapture} onUseCustom={() => chooseProvider(CUSTOM_OPTION)} />
        ) : (
          providerPanel
        )}
      </main>
    </div>
  );
}
