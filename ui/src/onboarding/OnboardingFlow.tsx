// The first-run flow: connect a model service for the coach, then switch automatic capture on.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import "./onboarding.css";
import {
  completeOnboarding,
  createProviderProfile,
  discoverCustomProviderModels,
  getCaptureStatus,
  getDefaultProviderStatus,
  getProviderAuthCapabilities,
  getProviderCatalog,
  listProviderProfiles,
  testProviderProfile,
  updateProviderProfile,
} from "../services/api";
import { useT } from "../services/i18n";
import { isDesktopRuntime, setDesktopCaptureEnabled, startWindowDraggingOnBackground } from "../shell/bridge";
import { firstAuthMode, isCustomProviderKind, OFFICIAL_RELAY_PROVIDER_ID, useCustomModelDiscovery, type CustomProviderKind } from "../shell/helpers";
import { Button, Field, FieldControl, Notice } from "../shell/kit";
import { useNavigate } from "../shell/router";
import { WindowControls } from "../shell/WindowControls";
import { baseUrlUsable, isMemberWizardType, readCatalog, wizardTypeLabel, wizardTypeOptions, type CatalogProvider } from "../providers/formRules";
import { BaseUrlAdvice } from "../providers/BaseUrlAdvice";
import { useProviderAuthorization } from "../providers/authorization";
import { MemberPanel } from "./MemberPanel";
import { useMemberSignIn } from "./memberSignIn";
import { openProviderUrl } from "./links";
import { authModeText, captureReady, isStepTwoOpen, type ConnectionStatus } from "./rules";

type Json = Record<string, unknown>;
type Tone = "error" | "success" | "info";
type MenuId = "provider" | "protocol" | "model";

const CUSTOM_OPTION = "custom";
const discover = (req: { base_url: string; api_key: string }, signal: AbortSignal) => discoverCustomProviderModels(req, { signal });

function asId(value: unknown): number | null {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0 ? value : null;
}

export function OnboardingFlow() {
  const t = useT();
  const navigate = useNavigate();
  const ids = useId();
  const [step, setStep] = useState<1 | 2>(1);
  const [providers, setProviders] = useState<CatalogProvider[]>([]);
  const [catalogUnavailable, setCatalogUnavailable] = useState(false);
  const [selected, setSelected] = useState("");
  const [customMode, setCustomMode] = useState(false);
  const [model, setModel] = useState("");
  const [authMode, setAuthMode] = useState("api_key");
  const [apiKey, setApiKey] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [plainHttpAccepted, setPlainHttpAccepted] = useState(false);
  const [customModel, setCustomModel] = useState("");
  const [protocolShown, setProtocolShown] = useState(false);
  const [menu, setMenu] = useState<MenuId | null>(null);
  const [status, setStatus] = useState<ConnectionStatus>("loading");
  const [profileId, setProfileId] = useState<number | null>(null);
  const [existing, setExisting] = useState<Json | null>(null);
  const [promptInput, setPromptInput] = useState("");
  const [message, setMessageText] = useState<{ text: string; tone: Tone }>({ text: "", tone: "error" });
  const [desktop, setDesktop] = useState(false);
  const [optIn, setOptIn] = useState(false);
  const [capture, setCapture] = useState<Json | null>(null);
  const [saving, setSaving] = useState(false);
  const live = useRef(true);
  const setMessage = (text: string, tone: Tone = "error") => setMessageText({ text, tone });

  const urlUsable = baseUrlUsable(baseUrl, plainHttpAccepted);
  const discovery = useCustomModelDiscovery({ enabled: customMode && !protocolShown && urlUsable, baseUrl, apiKey, discover });
  const { reset: resetDiscovery, confirmProtocol, enterManualMode } = discovery;
  useEffect(() => {
    if (customMode && discovery.needsProtocolChoice && !protocolShown) setProtocolShown(true);
  }, [customMode, discovery.needsProtocolChoice, protocolShown]);

  const provider = providers.find((p) => p.provider_id === selected);
  const memberPath = !!provider && isMemberWizardType(selected) && !customMode;
  const member = useMemberSignIn(memberPath, desktop);
  const ready = status === "ready";
  const memberReady = memberPath && member.stage === "member" && status !== "failed";

  // ---- start ----
  useEffect(() => {
    live.current = true;
    setDesktop(isDesktopRuntime());
    void (async () => {
      const [catalog, capabilities, defaults, profiles] = await Promise.allSettled([
        getProviderCatalog(),
        getProviderAuthCapabilities(),
        getDefaultProviderStatus(),
        listProviderProfiles(),
      ]);
      if (!live.current) return;
      if (catalog.status === "fulfilled") {
        const modes = new Map<string, string[]>();
        if (capabilities.status === "fulfilled") {
          for (const p of readCatalog(capabilities.value)) modes.set(p.provider_id, p.auth_modes ?? []);
        }
        setProviders(readCatalog(catalog.value).map((p) => (modes.has(p.provider_id) ? { ...p, auth_modes: modes.get(p.provider_id) } : p)));
      } else {
        setCatalogUnavailable(true);
        setMessage(t("onboarding.catalog.unavailable"));
      }
      const answer = defaults.status === "fulfilled" ? defaults.value : null;
      if (answer?.status === "ready" && asId(answer.profile_id) !== null) {
        const id = asId(answer.profile_id)!;
        setProfileId(id);
        setStatus("ready");
        setCatalogUnavailable(false);
        setMessage(t("onboarding.connect.successSaved"), "success");
        const found = profiles.status === "fulfilled" ? (profiles.value.profiles ?? []).find((p) => p?.id === id) ?? null : null;
        setExisting(found);
        if (found && isCustomProviderKind(found.kind)) {
          setCustomMode(true);
          confirmProtocol(found.kind);
          setProtocolShown(true);
          setBaseUrl(typeof found.base_url === "string" ? found.base_url : "");
          setCustomModel(typeof found.model_id === "string" ? found.model_id : "");
          // The saved model shows in the model field; the list is not read again without a key.
          enterManualMode();
        } else if (found) {
          setSelected(typeof found.provider_id === "string" ? found.provider_id : "");
          setModel(typeof found.model_id === "string" ? found.model_id : "");
        }
      } else {
        setStatus("idle");
      }
    })();
    return () => {
      live.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The selected provider's authorisation modes decide the starting mode.
  const providerModes = provider?.auth_modes?.join(",") ?? "";
  useEffect(() => {
    if (!customMode && selected) setAuthMode(firstAuthMode(providerModes ? providerModes.split(",") : []));
  }, [selected, customMode, providerModes]);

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
    setModel("");
    setApiKey("");
    setProfileId(null);
    setExisting(null);
    setMessage("");
    authorization.clear();
    setStatus("idle");
    if (id === CUSTOM_OPTION) {
      setCustomMode(true);
      setSelected("");
      setAuthMode("api_key");
      setCustomModel("");
      setProtocolShown(false);
      resetDiscovery();
    } else {
      setCustomMode(false);
      setSelected(id);
      setAuthMode(firstAuthMode(providers.find((p) => p.provider_id === id)?.auth_modes));
    }
  };

  const chooseModel = (id: string) => {
    setModel(id);
    setCustomModel(id);
    setMenu(null);
    setMessage("");
    setStatus("idle");
  };

  const editCustom = (patch: { baseUrl?: string; apiKey?: string }) => {
    if (patch.baseUrl !== undefined) {
      setBaseUrl(patch.baseUrl);
      setPlainHttpAccepted(false);
    }
    if (patch.apiKey !== undefined) setApiKey(patch.apiKey);
    setCustomModel("");
    setProtocolShown(false);
    resetDiscovery();
  };

  const modelName = (() => {
    const m = provider?.models?.find((x) => x.model_id === model);
    return m?.model_name || m?.model_id || model;
  })();

  const finishTest = useCallback(
    async (id: number, builtIn: boolean) => {
      const answer = await testProviderProfile(id);
      if (!live.current) return;
      if (answer.status === "ready") {
        setStatus("ready");
        setMessage(t("onboarding.connect.successModel", { model: builtIn ? modelName : customModel }), "success");
        if (builtIn) {
          getProviderCatalog()
            .then((fresh) => {
              if (!live.current) return;
              const byId = new Map(readCatalog(fresh).map((p) => [p.provider_id, p.models]));
              setProviders((list) => list.map((p) => (byId.has(p.provider_id) ? { ...p, models: byId.get(p.provider_id) } : p)));
            })
            .catch(() => {});
        }
      } else {
        setStatus("failed");
        setMessage(typeof answer.message === "string" ? answer.message : t("onboarding.connect.failed"));
      }
    },
    [t, modelName, customModel],
  );

  // The authorisation is read 900 ms after each new record while the flow waits for it.
  const authorization = useProviderAuthorization({
    enabled: status === "authorizing",
    onSucceeded: (take) => {
      setStatus("testing");
      void (async () => {
        try {
          await take();
          if (profileId !== null) await finishTest(profileId, true);
        } catch {
          if (!live.current) return;
          setStatus("failed");
          setMessage(t("onboarding.connect.failed"));
        }
      })();
    },
    onEnded: () => {
      setStatus("failed");
      setMessage(t("onboarding.auth.incomplete"));
    },
    onReadFailed: () => {
      if (!live.current) return;
      setStatus("failed");
      setMessage(t("onboarding.auth.statusUnreadable"));
    },
  });
  const operation = authorization.operation;

  const testConnection = async () => {
    setStatus("testing");
    setMessage("");
    authorization.clear();
    try {
      let body: Json;
      if (customMode) {
        const chosen = discovery.models.find((m) => m.model_id === customModel);
        body = {
          name: t("settings.provider.wizard.customProviderName"),
          kind: discovery.kind,
          base_url: baseUrl.trim(),
          model_id: customModel.trim(),
          context_window: typeof chosen?.context_window === "number" ? chosen.context_window : null,
          max_tokens: typeof chosen?.max_tokens === "number" ? chosen.max_tokens : null,
          api_key: apiKey,
          is_default: true,
        };
      } else {
        body = { name: provider?.provider_name || selected, kind: "builtin", provider_id: selected, model_id: model, is_default: true };
        if (authMode === "api_key") body.api_key = apiKey;
      }
      let id = profileId;
      if (id === null) {
        id = asId((await createProviderProfile(body)).id);
        if (id === null) throw new Error("profile answer without an id");
      } else {
        await updateProviderProfile(id, body);
      }
      if (!live.current) return;
      setProfileId(id);
      if (!customMode && authMode === "oauth") {
        setStatus("authorizing");
        await authorization.start(id);
        if (!live.current) return;
        setMessage(t("onboarding.auth.followProvider"), "info");
        return;
      }
      await finishTest(id, !customMode);
    } catch {
      if (!live.current) return;
      setStatus("failed");
      setMessage(t("onboarding.connect.failed"));
    }
  };

  const submitPrompt = async () => {
    const prompt = operation?.prompts?.[0];
    if (!operation || !prompt || !promptInput) return;
    try {
      await authorization.submit(String(prompt.prompt_id), promptInput);
      if (!live.current) return;
      setPromptInput("");
    } catch {
      if (live.current) setMessage(t("onboarding.auth.inputRejected"));
    }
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

  const finish = async () => {
    setSaving(true);
    setMessage("");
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
      if (!live.current) return;
      setMessage(t("onboarding.capture.saveFailed"));
      setSaving(false);
    }
  };

  // ---- view ----
  const formComplete = customMode
    ? urlUsable && !!customModel && !!apiKey && discovery.protocolConfirmed
    : !!selected && !!model && (authMode !== "api_key" || apiKey !== "");
  const modelDue = !customMode && !!provider && (authMode !== "api_key" || apiKey.trim() !== "" || (ready && existing?.has_api_key === true));
  const options = wizardTypeOptions(providers);
  const providerLabel = customMode
    ? t("settings.provider.wizard.customProviderName")
    : (() => {
        const option = options.find((o) => o.id === selected);
        return option ? wizardTypeLabel(option) : provider?.provider_name || t("onboarding.provider.select");
      })();
  const modes = provider?.auth_modes ?? [];
  const statusLine = (() => {
    if (status === "testing") return { text: t("onboarding.status.testing"), tone: "loading" };
    if (status === "authorizing") return { text: t("onboarding.status.authorizing"), tone: "loading" };
    if ((status === "failed" || (catalogUnavailable && !customMode)) && message.text) return { text: message.text, tone: "error" };
    if (ready && message.text) return { text: message.text, tone: "success" };
    return null;
  })();
  const testDisabled =
    status === "testing" || status === "authorizing" || (customMode && discovery.state === "loading") || (catalogUnavailable && !customMode) || menu !== null || !formComplete;

  // Step 1's messages ("Connected · …") belong to step 1.
  const toCapture = () => {
    setStep(2);
    setMessage("");
  };

  const menuKeys = (id: MenuId) => (event: KeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setMenu(id);
    } else if (event.key === "Escape") setMenu(null);
  };

  const providerPanel = (
    <section className="mz-onboarding__panel" aria-labelledby={`${ids}-title`}>
      <h1 id={`${ids}-title`} className="mz-onboarding__title">{t("onboarding.title")}</h1>
      <Field label="Provider" htmlFor={`${ids}-provider`}>
        <Menu
          id={`${ids}-provider`}
          label={providerLabel}
          open={menu === "provider"}
          disabled={ready}
          ariaLabel={t("onboarding.provider.optionsAria")}
          onToggle={() => setMenu(menu === "provider" ? null : "provider")}
          onKeyDown={menuKeys("provider")}
        >
          {providers.some((p) => p.provider_id === OFFICIAL_RELAY_PROVIDER_ID) && (
            <MenuOption selected={selected === OFFICIAL_RELAY_PROVIDER_ID && !customMode} onChoose={() => chooseProvider(OFFICIAL_RELAY_PROVIDER_ID)} hint={t("member.dropdown.hint")}>
              {t("member.provider.relayLabel")}
            </MenuOption>
          )}
          {providers
            .filter((p) => p.provider_id !== OFFICIAL_RELAY_PROVIDER_ID)
            .map((p) => (
              <MenuOption key={p.provider_id} selected={selected === p.provider_id && !customMode} onChoose={() => chooseProvider(p.provider_id)} hint={(p.auth_modes ?? []).map(authModeText).join(" / ")}>
                {p.provider_name || p.provider_id}
              </MenuOption>
            ))}
          <MenuOption selected={customMode} onChoose={() => chooseProvider(CUSTOM_OPTION)} hint={t("onboarding.provider.customHint")}>
            {t("settings.provider.wizard.customProviderName")}
          </MenuOption>
        </Menu>
      </Field>

      {customMode ? (
        <>
          <Field label="Base URL" htmlFor={`${ids}-base`}>
            <FieldControl
              id={`${ids}-base`}
              value={baseUrl}
              disabled={ready}
              spellCheck={false}
              autoComplete="off"
              placeholder={discovery.kind === "custom_anthropic_compatible" ? "https://api.example.com" : "https://api.example.com/v1"}
              onChange={(e) => editCustom({ baseUrl: e.target.value })}
            />
            <BaseUrlAdvice baseUrl={baseUrl} accepted={plainHttpAccepted} onAccept={setPlainHttpAccepted} />
          </Field>
          <SecretField id={`${ids}-key`} label={t("onboarding.apikey.label")} value={apiKey} disabled={ready} onChange={(v) => editCustom({ apiKey: v })} />
          {protocolShown && (
            <Field label={t("onboarding.protocol.label")} htmlFor={`${ids}-protocol`}>
              <Menu
                id={`${ids}-protocol`}
                label={discovery.protocolConfirmed ? (discovery.kind === "custom_anthropic_compatible" ? "Anthropic-compatible" : "OpenAI-compatible") : t("onboarding.protocol.select")}
                open={menu === "protocol"}
                disabled={ready}
                ariaLabel={t("onboarding.protocol.optionsAria")}
                onToggle={() => setMenu(menu === "protocol" ? null : "protocol")}
                onKeyDown={menuKeys("protocol")}
              >
                {(["custom_openai_compatible", "custom_anthropic_compatible"] as CustomProviderKind[]).map((kind) => (
                  <MenuOption key={kind} selected={discovery.protocolConfirmed && discovery.kind === kind} onChoose={() => { confirmProtocol(kind); setMenu(null); }}>
                    {kind === "custom_openai_compatible" ? "OpenAI-compatible" : "Anthropic-compatible"}
                  </MenuOption>
                ))}
              </Menu>
            </Field>
          )}
          {discovery.state === "loading" && <p className="mz-onboarding__hint">{t("onboarding.model.loading")}</p>}
          {discovery.message && <p className="mz-onboarding__hint" data-tone={discovery.error ? "error" : undefined}>{discovery.message}</p>}
          {discovery.state === "loaded" && (
            <Field label="Model" htmlFor={`${ids}-model`}>
              <Menu
                id={`${ids}-model`}
                label={customModel || t("onboarding.model.select")}
                open={menu === "model"}
                disabled={ready}
                ariaLabel={t("onboarding.model.optionsAria")}
                onToggle={() => setMenu(menu === "model" ? null : "model")}
                onKeyDown={menuKeys("model")}
              >
                <li role="presentation" className="mz-onboarding__menu-group">{t("onboarding.model.available")}</li>
                {discovery.models.map((m) => (
                  <MenuOption key={String(m.model_id)} selected={customModel === m.model_id} onChoose={() => chooseModel(String(m.model_id))}>
                    {String(m.model_id)}
                  </MenuOption>
                ))}
                <MenuOption selected={false} onChoose={() => { setCustomModel(""); setMenu(null); discovery.enterManualMode(); }}>
                  {t("onboarding.model.notListed")}
                </MenuOption>
              </Menu>
            </Field>
          )}
          {discovery.state === "manual" && (
            <Field label="Model ID" htmlFor={`${ids}-model-id`}>
              <FieldControl id={`${ids}-model-id`} value={customModel} disabled={ready} spellCheck={false} autoComplete="off" onChange={(e) => setCustomModel(e.target.value)} />
            </Field>
          )}
        </>
      ) : (
        provider && (
          <>
            {modes.length > 1 && (
              <div role="radiogroup" aria-label={t("onboarding.authMode.ariaLabel")} className="mz-choice-group">
                {modes.map((mode) => (
                  <label key={mode} className="mz-choice">
                    <input type="radio" name={`${ids}-mode`} value={mode} checked={authMode === mode} disabled={ready} onChange={() => { setAuthMode(mode); setStatus("idle"); setMessage(""); }} />
                    {authModeText(mode)}
                  </label>
                ))}
              </div>
            )}
            {authMode === "api_key" && (
              <SecretField
                id={`${ids}-key`}
                label={t("onboarding.apikey.label")}
                value={apiKey}
                disabled={ready}
                placeholder={ready && existing?.has_api_key === true ? t("onboarding.apikey.savedPlaceholder") : undefined}
                onChange={(v) => { setApiKey(v); if (status === "failed") setStatus("idle"); }}
              />
            )}
            {modelDue && (
              <Field label="Model" htmlFor={`${ids}-model`}>
                <Menu
                  id={`${ids}-model`}
                  label={model ? modelName : t("onboarding.model.select")}
                  open={menu === "model"}
                  disabled={ready}
                  ariaLabel={t("onboarding.model.optionsAria")}
                  onToggle={() => setMenu(menu === "model" ? null : "model")}
                  onKeyDown={menuKeys("model")}
                >
                  <li role="presentation" className="mz-onboarding__menu-group">{provider.provider_name || provider.provider_id}</li>
                  {(provider.models ?? []).map((m) => (
                    <MenuOption key={m.model_id} selected={model === m.model_id} onChoose={() => chooseModel(m.model_id)}>
                      {m.model_name || m.model_id}
                    </MenuOption>
                  ))}
                </Menu>
              </Field>
            )}
          </>
        )
      )}

      {operation && (
        <div className="mz-onboarding__auth" aria-live="polite">
          {((operation.events as Json[] | undefined) ?? []).map((event, i) => (
            <AuthEvent key={i} event={event} />
          ))}
          {Array.isArray(operation.prompts) && operation.prompts.length > 0 && (
            <div className="mz-onboarding__prompt">
              <Field label={String((operation.prompts[0] as Json).message ?? "")} htmlFor={`${ids}-prompt`}>
                <FieldControl
                  id={`${ids}-prompt`}
                  type={(operation.prompts[0] as Json).type === "secret" ? "password" : "text"}
                  autoComplete="off"
                  spellCheck={false}
                  value={promptInput}
                  onChange={(e) => setPromptInput(e.target.value)}
                />
              </Field>
              <Button variant="secondary" size="compact" onClick={() => void submitPrompt()} disabled={!promptInput}>{t("onboarding.auth.submit")}</Button>
            </div>
          )}
        </div>
      )}

      <div className="mz-onboarding__actions">
        <p className="mz-onboarding__status" role="status" data-tone={statusLine?.tone}>{statusLine?.text ?? ""}</p>
        {ready ? (
          <Button onClick={toCapture}>{t("onboarding.actions.continue")}</Button>
        ) : (
          <Button onClick={() => void testConnection()} disabled={testDisabled}>{t("onboarding.connect.test")}</Button>
        )}
      </div>
    </section>
  );

  const capturePanel = (
    <section className="mz-onboarding__panel" aria-labelledby={`${ids}-capture-title`}>
      <p className="mz-onboarding__eyebrow">{t("onboarding.capture.eyebrow")}</p>
      <h1 id={`${ids}-capture-title`} className="mz-onboarding__title">{t("onboarding.capture.title")}</h1>
      <p className="mz-onboarding__lead">{t("onboarding.capture.lead")}</p>
      {desktop ? (
        <label className="mz-onboarding__opt-in">
          <input type="checkbox" checked={optIn} onChange={(e) => setOptIn(e.target.checked)} />
          <span>
            <strong>{t("onboarding.capture.optInLabel")}</strong>
            <small>{t("onboarding.capture.optInNote")}</small>
          </span>
        </label>
      ) : (
        <Notice tone="info" title={t("onboarding.capture.browserTitle")}>{t("onboarding.capture.browserBody")}</Notice>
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
      {message.text && <Notice tone={message.tone}>{message.text}</Notice>}
      <div className="mz-onboarding__actions">
        <Button variant="secondary" onClick={() => { setStep(1); setMessage(""); }}>{t("onboarding.capture.back")}</Button>
        <Button onClick={() => void finish()} disabled={!isStepTwoOpen({ saving, desktop, optIn, ready, memberReady })}>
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

function Menu({ id, label, open, disabled, ariaLabel, onToggle, onKeyDown, children }: {
  id: string;
  label: string;
  open: boolean;
  disabled: boolean;
  ariaLabel: string;
  onToggle: () => void;
  onKeyDown: (event: KeyboardEvent) => void;
  children: ReactNode;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const opening = useRef<"selected" | "last">("selected");
  const wasOpen = useRef(open);

  // Opening moves focus into the list; closing (Escape, a choice, a second click) gives it back to the button.
  useEffect(() => {
    if (open && !wasOpen.current) {
      const options = menuOptions(list.current);
      const target = opening.current === "last" ? options.at(-1) : (options.find((o) => o.getAttribute("aria-selected") === "true") ?? options[0]);
      target?.focus();
    } else if (!open && wasOpen.current) {
      const active = document.activeElement;
      if (!active || active === document.body || list.current?.contains(active)) button.current?.focus();
    }
    wasOpen.current = open;
  }, [open]);

  const buttonKeys = (event: KeyboardEvent) => {
    if (event.key === "ArrowUp") opening.current = "last";
    else if (event.key === "ArrowDown") opening.current = "selected";
    onKeyDown(event);
  };
  const listKeys = (event: KeyboardEvent) => {
    const options = menuOptions(list.current);
    const at = options.indexOf(document.activeElement as HTMLElement);
    const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: options.length - 1 }[event.key];
    if (move !== undefined && options.length > 0) {
      event.preventDefault();
      options[(move + options.length) % options.length].focus();
      return;
    }
    if (event.key === "Tab") onToggle();
    else onKeyDown(event);
  };

  return (
    <div className="mz-onboarding__menu">
      <button ref={button} id={id} type="button" className="mz-field__control mz-onboarding__menu-button" aria-haspopup="listbox" aria-expanded={open} disabled={disabled} onClick={onToggle} onKeyDown={buttonKeys}>
        {label}
      </button>
      {open && (
        <ul ref={list} role="listbox" aria-label={ariaLabel} className="mz-onboarding__menu-list" onKeyDown={listKeys}>
          {children}
        </ul>
      )}
    </div>
  );
}

function menuOptions(list: HTMLUListElement | null): HTMLElement[] {
  return list ? Array.from(list.querySelectorAll<HTMLElement>('[role="option"]')) : [];
}

function MenuOption({ selected, onChoose, hint, children }: { selected: boolean; onChoose: () => void; hint?: string; children: ReactNode }) {
  return (
    <li role="option" aria-selected={selected} tabIndex={-1} className="mz-onboarding__menu-option" onClick={onChoose} onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onChoose())}>
      <span>{children}</span>
      {hint && <small>{hint}</small>}
    </li>
  );
}

function SecretField({ id, label, value, disabled, placeholder, onChange }: { id: string; label: string; value: string; disabled: boolean; placeholder?: string; onChange: (value: string) => void }) {
  return (
    <Field label={label} htmlFor={id}>
      <FieldControl id={id} type="password" value={value} disabled={disabled} placeholder={placeholder} autoComplete="off" spellCheck={false} onChange={(e) => onChange(e.target.value)} />
    </Field>
  );
}

function AuthEvent({ event }: { event: Json }) {
  const t = useT();
  const open = (url: unknown) => (e: { preventDefault: () => void }) => {
    e.preventDefault();
    void openProviderUrl(url);
  };
  if (event.type === "auth_url") {
    return (
      <p>
        <a href="#" onClick={open(event.url)}>{t("onboarding.auth.openProviderPage")}</a>
      </p>
    );
  }
  if (event.type === "device_code") {
    return (
      <p>
        {t("onboarding.auth.deviceCodeLabel")}
        <strong className="mz-onboarding__code">{String(event.user_code ?? "")}</strong>
        {" · "}
        <a href="#" onClick={open(event.verification_uri)}>{t("onboarding.auth.verifyLink")}</a>
      </p>
    );
  }
  if (event.type === "progress") return <p className="mz-onboarding__hint">{String(event.message ?? "")}</p>;
  return null;
}
