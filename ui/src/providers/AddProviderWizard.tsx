// The two-step dialog that adds a provider profile: pick a type, then name, endpoint, key, test, model.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import "./providers.css";
import {
  createProviderProfile,
  discoverCustomProviderModels,
  listStoredCustomProviderModels,
  refreshProviderCatalog,
  testProviderProfileDraft,
} from "../services/api";
import { line, useT, wordLine, type Line, type TextKey } from "../services/i18n";
import { useCustomModelDiscovery } from "./useCustomModelDiscovery";
import { BaseUrlAdvice } from "./BaseUrlAdvice";
import { useOneAtATime } from "../lib/oneAtATime";
import { Button, Dialog, Field, FieldControl, IconEye, IconEyeOff, IconButton, Notice } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import {
  WIZARD_STEP_COUNT,
  buildWizardPayload,
  buildWizardProbePayload,
  emptyWizardDraft,
  isMemberWizardType,
  isWizardCustom,
  previewBuiltinRequestUrl,
  previewCustomRequestUrl,
  reasoningEffortChoices,
  reasoningEffortLabel,
  wizardCatalogProvider,
  wizardCheckFingerprint,
  wizardDefaultName,
  wizardNameConflicts,
  wizardTypeLabel,
  wizardTypeOptions,
  type CatalogProvider,
  type WizardDraft,
} from "./formRules";

export interface AddProviderWizardProps {
  open: boolean;
  /** The section's catalog (null while it could not be read). */
  catalog: readonly CatalogProvider[] | null;
  existingNames: readonly string[];
  /** No profile exists yet: the new one becomes the default. */
  isFirstProfile: boolean;
  onClose: () => void;
  /** After a profile was created and the dialog closed; the section reloads its profiles. */
  onCreated: (profile: Record<string, unknown>) => void;
  onNotify: (text: string, tone: "error" | "info" | "success") => void;
  /** The hosted relay was chosen: the caller runs the member sign-in instead of a form. */
  onChooseMember?: () => void;
}

// A finished check's message is kept as what it says and worded when drawn.
type Check = { phase: "idle" } | { phase: "checking"; fingerprint: string } | { phase: "done"; fingerprint: string; passed: boolean; message: Line | null };

const discover = (req: { base_url: string; api_key: string }, signal: AbortSignal) => discoverCustomProviderModels(req, { signal });

// The texts around a service's message add their own full stop.
function sentence(value: unknown): string {
  return String(value ?? "")
    .trim()
    .replace(/[.。]+$/, "");
}

function errorText(error: unknown): string {
  return error instanceof Error ? sentence(error.message) : "";
}

export function AddProviderWizard({
  open,
  catalog: sectionCatalog,
  existingNames,
  isFirstProfile,
  onClose,
  onCreated,
  onNotify,
  onChooseMember,
}: AddProviderWizardProps) {
  const t = useT();
  const [step, setStep] = useState<1 | 2>(1);
  const [draft, setDraft] = useState<WizardDraft>({ ...emptyWizardDraft });
  const [showKey, setShowKey] = useState(false);
  const [plainHttpAccepted, setPlainHttpAccepted] = useState(false);
  const [check, setCheck] = useState<Check>({ phase: "idle" });
  const [localCatalog, setLocalCatalog] = useState<CatalogProvider[] | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [creating, setCreating] = useState(false);
  const once = useOneAtATime();
  const abort = useRef<AbortController | null>(null);
  const ids = useId();

  const catalog = localCatalog ?? sectionCatalog;
  const custom = isWizardCustom(draft.typeId);
  const provider = wizardCatalogProvider(catalog, draft.typeId);
  const fingerprint = wizardCheckFingerprint(draft);
  const passed = check.phase === "done" && check.fingerprint === fingerprint && check.passed;
  const testing = check.phase === "checking";

  const discovery = useCustomModelDiscovery({ enabled: open && custom && passed, baseUrl: draft.baseUrl, apiKey: draft.apiKey, discover });
  const { reset: resetDiscovery } = discovery;

  const stopTest = useCallback(() => {
    abort.current?.abort();
    abort.current = null;
  }, []);

  // Opening starts from nothing; closing or leaving the page cancels a running test.
  useEffect(() => {
    if (!open) {
      stopTest();
      return;
    }
    setStep(1);
    setDraft({ ...emptyWizardDraft });
    setShowKey(false);
    setPlainHttpAccepted(false);
    setCheck({ phase: "idle" });
    setLocalCatalog(null);
    resetDiscovery();
  }, [open, stopTest, resetDiscovery]);
  useEffect(() => stopTest, [stopTest]);

  // A test belongs to the fingerprint it was started for.
  useEffect(() => {
    if (check.phase === "checking" && check.fingerprint !== fingerprint) {
      stopTest();
      setCheck({ phase: "idle" });
    }
  }, [check, fingerprint, stopTest]);

  const edit = (patch: Partial<WizardDraft>) => {
    setDraft((d) => ({ ...d, ...patch }));
    if ("typeId" in patch || "baseUrl" in patch || "apiKey" in patch) {
      // An agreement to plain http holds for the address it was given for.
      if ("baseUrl" in patch) setPlainHttpAccepted(false);
      resetDiscovery();
      setCheck({ phase: "idle" });
    }
  };

  const options = useMemo(() => wizardTypeOptions(catalog), [catalog]);
  const selectable = (id: string) => isWizardCustom(id) || !!wizardCatalogProvider(catalog, id);
  const defaultName = wizardDefaultName(catalog, draft.typeId);
  const selectedModel = provider?.models?.find((m) => m.model_id === draft.modelId);
  const selectedCustomModel = (discovery.models.find((m) => m.model_id === draft.modelId) as { context_window?: unknown; max_tokens?: unknown } | undefined) ?? null;
  const probeContext = { custom, customKind: discovery.kind, builtinAvailable: !!provider, defaultName, plainHttpAccepted };
  const probe = buildWizardProbePayload(draft, probeContext);
  const finalPayload = buildWizardPayload(draft, {
    ...probeContext,
    selectedCustomModel,
    builtinModelIsReasoning: selectedModel?.reasoning === true,
    isFirstProfile,
  });

  const test = async () => {
    if (check.phase === "checking" && check.fingerprint === fingerprint) {
      stopTest();
      setCheck({ phase: "idle" });
      return;
    }
    if (!probe) return;
    stopTest();
    const controller = new AbortController();
    abort.current = controller;
    const mine = fingerprint;
    setCheck({ phase: "checking", fingerprint: mine });
    try {
      const answer = await testProviderProfileDraft(probe as unknown as Record<string, unknown>, { signal: controller.signal });
      if (controller.signal.aborted) return;
      const ok = answer.status === "ready";
      const message = ok ? null : line("settings.provider.wizardCheckFailedDetail", { message: sentence(answer.message) });
      setCheck({ phase: "done", fingerprint: mine, passed: ok, message });
    } catch (error) {
      if (controller.signal.aborted) {
        setCheck((c) => (c.phase === "checking" && c.fingerprint === mine ? { phase: "idle" } : c));
        return;
      }
      const text = errorText(error);
      setCheck({
        phase: "done",
        fingerprint: mine,
        passed: false,
        message: text ? line("settings.provider.wizardConfirmRetry", { message: text }) : line("settings.provider.wizardCannotConnect"),
      });
    } finally {
      if (abort.current === controller) abort.current = null;
    }
  };

  const finish = once(async () => {
    if (!finalPayload || !passed || creating) return;
    setCreating(true);
    try {
      const created = await createProviderProfile(finalPayload as unknown as Record<string, unknown>);
      setDraft((d) => ({ ...d, apiKey: "" }));
      setCheck({ phase: "idle" });
      onClose();
      const id = created.id;
      if (created.kind?.startsWith("custom_")) {
        listStoredCustomProviderModels(id).catch(() => {});
      }
      onCreated(created);
    } catch {
      onNotify(t("settings.provider.wizardAddFailed"), "error");
    } finally {
      setCreating(false);
    }
  });

  const refreshModels = async () => {
    setRefreshing(true);
    try {
      setLocalCatalog((await refreshProviderCatalog()).providers);
    } catch {
      onNotify(t("settings.provider.catalogRefreshFailed"), "error");
    } finally {
      setRefreshing(false);
    }
  };

  const next = () => {
    if (!selectable(draft.typeId)) return;
    if (isMemberWizardType(draft.typeId) && onChooseMember) {
      onClose();
      onChooseMember();
      return;
    }
    setStep(2);
  };

  const stepName = (n: number, key: TextKey) => `${n}. ${t(key)}`;
  const stepState = (n: number) => (n < step ? "done" : n === step ? "current" : "todo");
  // The wizard has no protocol control: a failed discovery says what happens instead, in one message.
  const discoveryNote = discovery.needsProtocolChoice ? t("settings.provider.wizardDiscoveryFailed") : discovery.message;
  const customPreview = custom ? previewCustomRequestUrl(discovery.kind, draft.baseUrl) : "";
  const builtinPreview = custom ? "" : previewBuiltinRequestUrl(catalog, draft.typeId);
  const currentResult = check.phase === "done" && check.fingerprint === fingerprint ? check : null;
  const effortChoices = reasoningEffortChoices(selectedModel, draft.reasoningEffort);

  const footer =
    step === 1 ? (
      <>
        <Button variant="secondary" onClick={onClose}>
          {t("settings.dialog.cancel")}
        </Button>
        <Button onClick={next} disabled={!selectable(draft.typeId)}>
          {t("settings.provider.wizardNext")}
        </Button>
      </>
    ) : (
      <>
        <Button variant="secondary" onClick={() => setStep(1)} disabled={testing}>
          {t("settings.provider.wizardPrev")}
        </Button>
        {passed ? (
          <BusyButton onClick={finish} busy={creating} disabled={!finalPayload}>
            {t("settings.provider.wizardFinish")}
          </BusyButton>
        ) : (
          <Button onClick={test} disabled={!probe}>
            {t("settings.provider.wizardTest")}
          </Button>
        )}
      </>
    );

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={t("settings.provider.wizardTitle", { step, total: WIZARD_STEP_COUNT })}
      footer={footer}
      className="mz-provider-wizard"
    >
      <ol className="mz-provider-wizard__steps" aria-label={t("settings.provider.wizardStepsAria")}>
        <li data-state={stepState(1)}>{stepName(1, "settings.provider.wizardStepType")}</li>
        <li data-state={stepState(2)}>{stepName(2, "settings.provider.wizardStepCredential")}</li>
      </ol>
      {step === 1 ? (
        <div role="radiogroup" aria-label={t("settings.provider.wizardTypeAria")} className="mz-provider-wizard__types">
          {options.map((option) => {
            const enabled = selectable(option.id);
            return (
              <label
                key={option.id}
                className="mz-provider-wizard__type"
                data-state={draft.typeId === option.id ? "selected" : undefined}
                aria-disabled={!enabled || undefined}
              >
                <input
                  type="radio"
                  name={`${ids}-type`}
                  value={option.id}
                  checked={draft.typeId === option.id}
                  disabled={!enabled}
                  onChange={() => edit({ typeId: option.id, modelId: "", reasoningEffort: "" })}
                />
                <span className="mz-provider-wizard__type-label">{wizardTypeLabel(option)}</span>
                {!enabled && <span className="mz-provider-wizard__type-note">{t("settings.provider.wizardTypeUnavailable")}</span>}
              </label>
            );
          })}
        </div>
      ) : (
        <div className="mz-provider-wizard__form">
          <Field
            label={t("settings.provider.wizardNameField")}
            htmlFor={`${ids}-name`}
            hint={wizardNameConflicts(draft.name, existingNames) ? t("settings.provider.wizardNameConflict") : undefined}
          >
            <FieldControl id={`${ids}-name`} value={draft.name} placeholder={defaultName} onChange={(e) => edit({ name: e.target.value })} />
          </Field>
          {custom ? (
            <Field label={t("settings.provider.baseUrlLabel")} htmlFor={`${ids}-base`} hint={t("settings.provider.wizardBaseUrlHint")}>
              <FieldControl
                id={`${ids}-base`}
                value={draft.baseUrl}
                inputMode="url"
                spellCheck={false}
                autoComplete="off"
                placeholder={discovery.kind === "custom_anthropic_compatible" ? "https://api.example.com" : "https://api.example.com/v1"}
                onChange={(e) => edit({ baseUrl: e.target.value })}
              />
              <BaseUrlAdvice baseUrl={draft.baseUrl} accepted={plainHttpAccepted} onAccept={setPlainHttpAccepted} />
              {customPreview && (
                <p className="mz-provider-wizard__preview">
                  {t("settings.provider.wizardRequestUrl")} <code>{customPreview}</code>
                </p>
              )}
            </Field>
          ) : (
            <p className="mz-provider-wizard__preview">
              {t("settings.provider.wizardEndpointByProvider")} <code>{builtinPreview || "—"}</code>
            </p>
          )}
          <Field label={t("settings.provider.wizardApiKeyField")} htmlFor={`${ids}-key`}>
            <span className="mz-secret-field">
              <FieldControl
                id={`${ids}-key`}
                type={showKey ? "text" : "password"}
                value={draft.apiKey}
                autoComplete="off"
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                onChange={(e) => edit({ apiKey: e.target.value })}
              />
              <IconButton
                label={t(showKey ? "settings.provider.wizardHideKey" : "settings.provider.wizardShowKey")}
                size="compact"
                aria-pressed={showKey}
                onClick={() => setShowKey((s) => !s)}
              >
                {showKey ? <IconEyeOff /> : <IconEye />}
              </IconButton>
            </span>
          </Field>
          <p className="mz-provider-wizard__note">{t("settings.provider.wizardNotWritten")}</p>
          {!passed ? (
            <p className="mz-provider-wizard__note">{t("settings.provider.wizardModelsAfterTest")}</p>
          ) : custom ? (
            <div className="mz-provider-wizard__models">
              {discovery.state === "loading" && <p className="mz-provider-wizard__note">{t("settings.provider.loadingModels")}</p>}
              {discovery.state === "loaded" && (
                <>
                  <Field label={t("settings.provider.wizardModelField")} htmlFor={`${ids}-model`}>
                    <select id={`${ids}-model`} className="mz-field__control" value={draft.modelId} onChange={(e) => edit({ modelId: e.target.value })}>
                      <option value="">{t("settings.provider.wizardSelectModel")}</option>
                      {discovery.models.map((m) => (
                        <option key={String(m.model_id)} value={String(m.model_id)}>
                          {String(m.model_id)}
                        </option>
                      ))}
                    </select>
                  </Field>
                  <div className="mz-provider-wizard__row">
                    <Button
                      variant="ghost"
                      size="compact"
                      onClick={() => {
                        edit({ modelId: "" });
                        discovery.enterManualMode();
                      }}
                    >
                      {t("settings.provider.wizardModelIdManual")}
                    </Button>
                    <Button variant="ghost" size="compact" onClick={discovery.refresh}>
                      {t("settings.provider.getModels")}
                    </Button>
                  </div>
                </>
              )}
              {discovery.state === "manual" && (
                <>
                  <Field label={t("settings.provider.wizardModelIdField")} htmlFor={`${ids}-model-id`}>
                    <FieldControl
                      id={`${ids}-model-id`}
                      value={draft.modelId}
                      spellCheck={false}
                      autoComplete="off"
                      onChange={(e) => edit({ modelId: e.target.value })}
                    />
                  </Field>
                  <div className="mz-provider-wizard__row">
                    <Button variant="ghost" size="compact" onClick={discovery.refresh}>
                      {t("settings.provider.getModels")}
                    </Button>
                  </div>
                </>
              )}
              {discoveryNote && (
                <p className="mz-provider-wizard__note" data-tone={discovery.error ? "error" : undefined}>
                  {discoveryNote}
                </p>
              )}
            </div>
          ) : (
            <div className="mz-provider-wizard__models">
              <Field label={t("settings.provider.wizardModelField")} htmlFor={`${ids}-model`}>
                <select
                  id={`${ids}-model`}
                  className="mz-field__control"
                  value={draft.modelId}
                  onChange={(e) => edit({ modelId: e.target.value, reasoningEffort: "" })}
                >
                  <option value="">{t("settings.provider.wizardSelectModel")}</option>
                  {(provider?.models ?? []).map((m) => (
                    <option key={m.model_id} value={m.model_id}>
                      {m.model_name || m.model_id}
                    </option>
                  ))}
                </select>
              </Field>
              <div className="mz-provider-wizard__row">
                <BusyButton variant="ghost" size="compact" onClick={refreshModels} busy={refreshing}>
                  {t(refreshing ? "settings.provider.wizardFetchingModels" : "settings.provider.getModels")}
                </BusyButton>
              </div>
              {selectedModel?.reasoning === true && (
                <Field label={t("settings.provider.wizardEffortField")} htmlFor={`${ids}-effort`}>
                  <select
                    id={`${ids}-effort`}
                    className="mz-field__control"
                    value={draft.reasoningEffort}
                    onChange={(e) => edit({ reasoningEffort: e.target.value })}
                  >
                    {effortChoices.map((e) => (
                      <option key={e || "default"} value={e}>
                        {reasoningEffortLabel(e)}
                      </option>
                    ))}
                  </select>
                </Field>
              )}
            </div>
          )}
          <WizardHint
            passed={passed}
            hasFinal={!!finalPayload}
            protocolFallback={custom && passed && !discovery.protocolConfirmed && !discovery.needsProtocolChoice && !!draft.apiKey.trim() && !!draft.baseUrl.trim()}
            testing={testing}
            result={currentResult}
          />
        </div>
      )}
    </Dialog>
  );
}

function WizardHint({
  passed,
  hasFinal,
  protocolFallback,
  testing,
  result,
}: {
  passed: boolean;
  hasFinal: boolean;
  protocolFallback: boolean;
  testing: boolean;
  result: { passed: boolean; message: Line | null } | null;
}) {
  const t = useT();
  return (
    <div className="mz-provider-wizard__hints" aria-live="polite">
      {passed && !hasFinal && <p className="mz-provider-wizard__note">{t("settings.provider.wizardPickModelToFinish")}</p>}
      {protocolFallback && <p className="mz-provider-wizard__note">{t("settings.provider.wizardProtocolFallback")}</p>}
      {testing && <p className="mz-provider-wizard__note">{t("settings.provider.wizardCheckingHint")}</p>}
      {result?.passed && <p className="mz-provider-wizard__pass">{t("settings.provider.wizardCheckPassed")}</p>}
      {result && !result.passed && (
        <Notice tone="error" title={t("settings.provider.wizardCheckFailed")}>
          <p>{result.message && wordLine(t, result.message)}</p>
        </Notice>
      )}
      {!result && !testing && <p className="mz-provider-wizard__note">{t("settings.provider.wizardTryFirst")}</p>}
    </div>
  );
}
