// Model services section: the provider profiles the coach uses, one profile's details (name, base URL,
// API key, models), making one current, deleting, OAuth or device-code authorization, and the hosted
// relay that comes with the user's account.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import {
  authorizeProviderProfile,
  cancelProviderAuthOperation,
  deleteProviderProfile,
  fetchMemberStatus,
  getProviderAuthOperation,
  getProviderCredential,
  listStoredCustomProviderModels,
  logoutMemberAccount,
  refreshProviderCatalog,
  retryProviderAuthOperation,
  setDefaultProviderProfile,
  setProviderApiKey,
  startMemberLogin,
  submitProviderAuthInput,
  takeProviderAuthResult,
  updateProviderProfile,
} from "../services/api";
import { useT, type TextKey } from "../services/i18n";
import { isDesktopRuntime, openExternalUrl } from "../shell/bridge";
import { isAuthTerminal, isCustomProviderKind, isOfficialRelayProfile, OFFICIAL_RELAY_PROVIDER_ID } from "../shell/helpers";
import { Button, IconButton, IconEye, IconEyeOff, IconPencil, IconTrash, Notice, Panel } from "../shell/kit";
import { MEMBER_STATE_CHANGED_EVENT, notifyMemberStateChanged } from "../shell/memberState";
import { useSearchParams } from "../shell/router";
import { AddProviderWizard } from "../providers/AddProviderWizard";
import { BaseUrlAdvice } from "../providers/BaseUrlAdvice";
import { baseUrlUsable, readCatalog } from "../providers/formRules";
import type { Json, SettingsFrame } from "./frame";
import { defaultProfile, profileUpdateBody, type ProviderProfile } from "./rules";

const POLL_MS = 900;
const MASK = "••••••••";
const RELAY_MODEL = "DeepSeek V4.1 Flash";

interface CatalogEntry {
  provider_id?: unknown;
  base_url?: unknown;
  auth_modes?: unknown;
  models?: { model_id?: unknown; model_name?: unknown }[];
}
interface AuthOperation {
  id: string;
  status?: unknown;
  events?: { type?: unknown; url?: unknown; user_code?: unknown; verification_uri?: unknown; message?: unknown }[];
  prompts?: { prompt_id?: unknown; type?: unknown; message?: unknown; options?: { id?: unknown; label?: unknown }[] }[];
  retry_at?: unknown;
  error?: { message?: unknown } | null;
}
interface Listing {
  phase: "idle" | "loading" | "ready" | "error";
  ids: string[];
  message: string;
}

// The account as last read; the next visit starts from it.
let lastAccount: Json | null = null;

const providersOf = (catalog: Json | null): CatalogEntry[] => (Array.isArray(catalog?.providers) ? (catalog.providers as CatalogEntry[]) : []);
const modes = (value: unknown): string[] => (Array.isArray(value) ? value.filter((m): m is string => typeof m === "string") : []);

function openLink(url: string) {
  if (isDesktopRuntime()) openExternalUrl(url).catch(() => {});
  else window.open(url, "_blank", "noopener,noreferrer");
}

function AuthPanel({ operation, onSubmit, onCancel, onRetry }: { operation: AuthOperation; onSubmit: (promptId: string, value: string) => Promise<void>; onCancel: () => void; onRetry: () => void }) {
  const t = useT();
  const [input, setInput] = useState("");
  const [seconds, setSeconds] = useState(0);
  const retryAt = typeof operation.retry_at === "number" ? operation.retry_at : null;

  useEffect(() => {
    if (retryAt === null) {
      setSeconds(0);
      return;
    }
    const tick = () => setSeconds(Math.max(0, Math.ceil((retryAt - Date.now()) / 1000)));
    tick();
    const timer = setInterval(tick, 250);
    return () => clearInterval(timer);
  }, [retryAt]);

  const status = String(operation.status ?? "running");
  const tone = status === "succeeded" ? "success" : status === "failed" || status === "timed_out" ? "error" : "info";
  const statusKey: Record<string, TextKey> = {
    running: "settings.provider.authRunning",
    awaiting_input: "settings.provider.authAwaitingInput",
    succeeded: "settings.provider.authSucceeded",
    failed: "settings.provider.authFailed",
    cancelled: "settings.provider.authCancelled",
    timed_out: "settings.provider.authTimedOut",
  };
  const prompt = Array.isArray(operation.prompts) ? operation.prompts[0] : undefined;
  const promptId = typeof prompt?.prompt_id === "string" ? prompt.prompt_id : "";
  const message = typeof prompt?.message === "string" ? prompt.message : "";
  const submit = async () => {
    if (!input.trim()) return;
    await onSubmit(promptId, input);
    setInput("");
  };

  return (
    <div className="settings-auth" aria-live="polite" data-role="auth-operation">
      <div className="settings-row">
        <strong>{t("settings.provider.authSectionTitle")}</strong>
        <span className="settings-chip" data-tone={tone === "success" ? "ok" : tone === "error" ? "warning" : "new"} data-status={status}>
          {t(statusKey[status] ?? "settings.provider.authRunning")}
        </span>
      </div>
      {(operation.events ?? []).map((event, i) => {
        if (event.type === "auth_url" && typeof event.url === "string") {
          const url = event.url;
          return (
            <p key={i} className="settings-desc">
              <a href={url} onClick={(e) => { e.preventDefault(); openLink(url); }}>{t("settings.provider.openAuthPage")}</a>
            </p>
          );
        }
        if (event.type === "device_code") {
          const uri = typeof event.verification_uri === "string" ? event.verification_uri : "";
          return (
            <p key={i} className="settings-desc" data-role="device-code">
              {t("settings.provider.deviceCode")} <strong>{String(event.user_code ?? "")}</strong>
              {" · "}
              <a href={uri} onClick={(e) => { e.preventDefault(); if (uri) openLink(uri); }}>{t("settings.provider.verifyLink")}</a>
            </p>
          );
        }
        if (event.type === "progress") return <p key={i} className="settings-hint">{String(event.message ?? "")}</p>;
        return null;
      })}
      {prompt && (
        <label className="settings-field">
          <span className="settings-field__label">{message}</span>
          <span className="settings-row">
            {prompt.type === "select" ? (
              <select className="mz-field__control settings-grow" value={input} onChange={(e) => setInput(e.target.value)}>
                <option value="">{t("settings.provider.selectPrompt")}</option>
                {(prompt.options ?? []).map((o) => (
                  <option key={String(o.id)} value={String(o.id)}>{String(o.label ?? o.id)}</option>
                ))}
              </select>
            ) : (
              <input className="mz-field__control settings-grow" type={prompt.type === "secret" ? "password" : "text"} value={input} onChange={(e) => setInput(e.target.value)} />
            )}
            <Button variant="primary" size="compact" disabled={!input.trim()} onClick={() => void submit()}>
              {t("settings.provider.submit")}
            </Button>
          </span>
        </label>
      )}
      {retryAt !== null && seconds > 0 && (
        <Notice tone="info">
          <p>{t("settings.provider.authRetryCountdown", { seconds })}</p>
          <Button variant="secondary" size="compact" onClick={onRetry}>{t("settings.provider.authRetryNow")}</Button>
        </Notice>
      )}
      {typeof operation.error?.message === "string" && operation.error.message && <Notice tone="error">{operation.error.message}</Notice>}
      {!isAuthTerminal(operation) && (
        <div>
          <Button variant="ghost" size="compact" onClick={onCancel}>{t("settings.provider.cancelAuth")}</Button>
        </div>
      )}
    </div>
  );
}

export function ProviderSection({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  const search = useSearchParams();
  const { notify, refresh, ask } = frame;
  const profiles = (frame.profiles as unknown as ProviderProfile[]).filter((p) => typeof p?.id === "number");
  const [selection, setSelection] = useState<number | null>(null);
  const [relaySelected, setRelaySelected] = useState(false);
  const [nameEdit, setNameEdit] = useState<string | null>(null);
  const [baseUrlEdit, setBaseUrlEdit] = useState<string | null>(null);
  const [plainHttpAccepted, setPlainHttpAccepted] = useState(false);
  const [keyText, setKeyText] = useState("");
  const [keyEditing, setKeyEditing] = useState(false);
  const [keyVisible, setKeyVisible] = useState(false);
  const [revealed, setRevealed] = useState<{ id: number; key: string } | null>(null);
  const [settingCurrent, setSettingCurrent] = useState(false);
  const [listing, setListing] = useState<Listing>({ phase: "idle", ids: [], message: "" });
  const [refreshedCatalog, setRefreshedCatalog] = useState<Json | null>(null);
  const [catalogBusy, setCatalogBusy] = useState(false);
  const [account, setAccount] = useState<Json | null>(lastAccount);
  const [accountBusy, setAccountBusy] = useState(false);
  const [operation, setOperation] = useState<AuthOperation | null>(null);
  const [nudge, setNudge] = useState(0);
  const opProfile = useRef<number | null>(null);
  const [wizardOpen, setWizardOpen] = useState(false);

  const readAccount = useCallback(() => {
    fetchMemberStatus()
      .then((answer) => {
        const me = answer.ok === true && answer.logged_in === true && answer.me && typeof answer.me === "object" ? (answer.me as Json) : null;
        lastAccount = me;
        setAccount(me);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    if (search.get("provider") === "official") setRelaySelected(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (relaySelected) readAccount();
  }, [relaySelected, readAccount]);
  useEffect(() => {
    window.addEventListener(MEMBER_STATE_CHANGED_EVENT, readAccount);
    return () => window.removeEventListener(MEMBER_STATE_CHANGED_EVENT, readAccount);
  }, [readAccount]);

  // The authorization poll: 900 ms after each change of the operation (or of the nudge).
  useEffect(() => {
    if (!operation || isAuthTerminal(operation)) return;
    let live = true;
    const timer = setTimeout(() => {
      getProviderAuthOperation(operation.id)
        .then(async (next) => {
          if (!live) return;
          const op = next as unknown as AuthOperation;
          setOperation(op);
          if (op.status === "succeeded" && opProfile.current !== null) {
            await takeProviderAuthResult(opProfile.current, operation.id);
            notify(t("settings.provider.authSucceededTest"));
            void refresh(true);
          }
        })
        .catch(() => {
          if (!live) return;
          notify(t("settings.provider.authUnreadable"));
          setNudge((n) => n + 1);
        });
    }, POLL_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [operation, nudge, notify, refresh, t]);

  if (frame.loading) return <p className="settings-muted" role="status">{t("settings.provider.loadingSettings")}</p>;

  const relayProfile = profiles.find((p) => isOfficialRelayProfile(p)) ?? null;
  const fallback = defaultProfile(profiles);
  const placeholder: ProviderProfile = {
    id: -1, name: t("member.provider.relayLabel"), provider_id: OFFICIAL_RELAY_PROVIDER_ID, kind: "builtin", base_url: null, model_id: "",
    is_default: false, configured: false, credential_configured: false, has_api_key: false, status: "unconfigured",
  };
  const shown: ProviderProfile | null = relaySelected ? relayProfile ?? placeholder : profiles.find((p) => p.id === selection) ?? fallback;
  const relayView = relaySelected || (!!shown && isOfficialRelayProfile(shown));
  const custom = !!shown && isCustomProviderKind(shown.kind);
  const catalog = refreshedCatalog ?? frame.catalog;
  const entry: CatalogEntry | undefined = !shown
    ? undefined
    : relayView
      ? providersOf(catalog).find((p) => p.provider_id === OFFICIAL_RELAY_PROVIDER_ID)
      : custom
        ? undefined
        : providersOf(catalog).find((p) => p.provider_id === shown.provider_id);
  const authModes = relayView ? (entry ? modes(entry.auth_modes) : ["api_key"]) : custom ? (entry ? modes(entry.auth_modes) : ["api_key"]) : entry ? modes(entry.auth_modes) : [];
  const lastGuard = profiles.length <= 1;

  const clearDetail = () => {
    setKeyText("");
    setKeyEditing(false);
    setKeyVisible(false);
    setRevealed(null);
    setBaseUrlEdit(null);
  };
  const selectRelay = () => {
    setRelaySelected(true);
    setSelection(null);
    clearDetail();
  };
  const selectProfile = (id: number) => {
    setRelaySelected(false);
    setSelection(id);
    clearDetail();
    setListing({ phase: "idle", ids: [], message: "" });
    setRefreshedCatalog(null);
  };

  const makeCurrent = async (profile: ProviderProfile) => {
    if (settingCurrent) return;
    setSettingCurrent(true);
    try {
      await setDefaultProviderProfile(profile.id);
      await refresh(true);
    } catch {
      notify(t("settings.provider.defaultFailed"));
    } finally {
      setSettingCurrent(false);
    }
  };

  const saveName = async (profile: ProviderProfile) => {
    const text = (nameEdit ?? "").trim();
    setNameEdit(null);
    if (!text || text === profile.name) return;
    try {
      await updateProviderProfile(profile.id, profileUpdateBody(profile, { name: text }));
      await refresh(true);
    } catch {
      notify(t("settings.provider.nameSaveFailed"));
    }
  };

  // A refused address is not saved (the advice under the field says why); plain http to another
  // machine is saved only once the user has agreed to it.
  const saveBaseUrl = async (profile: ProviderProfile, accepted = plainHttpAccepted) => {
    if (baseUrlEdit === null) return;
    const text = baseUrlEdit.trim();
    if (!text || text === profile.base_url || !baseUrlUsable(text, accepted)) return;
    try {
      await updateProviderProfile(profile.id, profileUpdateBody(profile, { base_url: text }));
      setBaseUrlEdit(null);
      await refresh(true);
    } catch {
      notify(t("settings.provider.baseUrlSaveFailed"));
    }
  };

  const saveKey = async (profile: ProviderProfile) => {
    if (!keyText) return;
    const key = keyText;
    try {
      await setProviderApiKey(profile.id, key);
      setKeyText("");
      setKeyEditing(false);
      setKeyVisible(false);
      setRevealed(null);
      notify(t("settings.provider.keySaved"));
      await refresh(true);
    } catch {
      notify(t("settings.provider.keySaveFailed"));
    }
  };

  const toggleReveal = async (profile: ProviderProfile) => {
    if (revealed && revealed.id === profile.id) {
      setRevealed(null);
      return;
    }
    if (profile.credential_configured) {
      try {
        const answer = await getProviderCredential(profile.id);
        setRevealed({ id: profile.id, key: typeof answer.api_key === "string" ? answer.api_key : "" });
      } catch {
        notify(t("settings.provider.keyUnreadable"));
      }
      return;
    }
    setKeyEditing(true);
  };

  const listModels = async (profile: ProviderProfile) => {
    setListing({ phase: "loading", ids: [], message: "" });
    try {
      const answer = await listStoredCustomProviderModels(profile.id);
      const ids = (Array.isArray(answer.models) ? answer.models : []).map((m) => m?.model_id).filter((id): id is string => typeof id === "string" && id !== "");
      setListing(ids.length > 0 ? { phase: "ready", ids, message: "" } : { phase: "error", ids: [], message: t("settings.provider.noModels") });
      void refresh(true);
    } catch {
      setListing({ phase: "error", ids: [], message: t("settings.provider.discoveryFailed") });
    }
  };

  const refreshCatalog = async () => {
    setCatalogBusy(true);
    try {
      setRefreshedCatalog(await refreshProviderCatalog());
    } catch {
      notify(t("settings.provider.catalogRefreshFailed"));
    } finally {
      setCatalogBusy(false);
    }
  };

  const startAuthorization = (profile: ProviderProfile) => async () => {
    const op = (await authorizeProviderProfile(profile.id)) as unknown as AuthOperation;
    opProfile.current = profile.id;
    setOperation(op);
    notify(t("settings.provider.authorizePrompt"));
  };

  const signIn = async () => {
    if (accountBusy) return;
    setAccountBusy(true);
    try {
      const answer = await startMemberLogin();
      if (answer.ok === true && typeof answer.login_url === "string") {
        openLink(answer.login_url);
        notify(t("settings.provider.browserOpened"));
      } else {
        notify(typeof answer.message === "string" && answer.message ? answer.message : t("settings.provider.loginFailed"));
      }
    } catch {
      notify(t("settings.provider.loginFailed"));
    } finally {
      setAccountBusy(false);
    }
  };

  const signOut = async () => {
    if (accountBusy) return;
    setAccountBusy(true);
    try {
      await logoutMemberAccount();
      notify(t("settings.provider.loggedOut"));
      await refresh(true);
      readAccount();
      notifyMemberStateChanged();
    } catch {
      notify(t("settings.provider.logoutFailed"));
    } finally {
      setAccountBusy(false);
    }
  };

  const dot = (profile: ProviderProfile | null, relay: boolean) => (relay && !profile ? "idle" : profile?.status === "ready" ? "ready" : "error");
  const onFieldKeys = (event: KeyboardEvent<HTMLInputElement>, save: () => void, cancel: () => void) => {
    if (event.key === "Enter") save();
    else if (event.key === "Escape") {
      event.stopPropagation();
      cancel();
    }
  };

  const regularView = (profile: ProviderProfile) => {
    const deleteWhy = lastGuard ? "settings.provider.deleteLastKeeper" : profile.is_default ? "settings.provider.deleteDefault" : "settings.provider.deleteAria";
    const hasApiKey = authModes.includes("api_key");
    const mine = revealed && revealed.id === profile.id ? revealed.key : null;
    const keyShown = mine ?? (profile.credential_configured ? MASK : t("settings.provider.stateUnconfigured"));
    const models = custom
      ? listing.phase === "ready"
        ? listing.ids
        : listing.phase === "idle"
          ? (profile.discovered_models ?? []).map((m) => String(m.model_id ?? "")).filter(Boolean)
          : []
      : (entry?.models ?? []).map((m) => String(m.model_name || m.model_id || "")).filter(Boolean);
    return (
      <>
        <div className="settings-provider-head">
          {nameEdit !== null ? (
            <input
              className="mz-field__control"
              aria-label={t("settings.provider.nameInputAria")}
              autoFocus
              value={nameEdit}
              onChange={(e) => setNameEdit(e.target.value)}
              onBlur={() => void saveName(profile)}
              onKeyDown={(e) => onFieldKeys(e, () => void saveName(profile), () => setNameEdit(null))}
            />
          ) : custom ? (
            <>
              <button type="button" className="settings-provider-name" title={t("settings.provider.editNameTitle")} onClick={() => setNameEdit(profile.name)}>
                {profile.name}
              </button>
              <IconButton label={t("settings.provider.editNameAria")} size="compact" onClick={() => setNameEdit(profile.name)}>
                <IconPencil />
              </IconButton>
            </>
          ) : (
            <strong className="settings-provider-name">{profile.name}</strong>
          )}
          <span className="settings-chip">{t(custom ? "settings.provider.customProtocolChip" : "settings.provider.builtin")}</span>
          <span className="settings-grow" />
          {!profile.is_default && (
            <Button variant="secondary" size="compact" onClick={() => void makeCurrent(profile)}>
              {t("settings.provider.makeActive")}
            </Button>
          )}
          <IconButton
            label={t(deleteWhy)}
            title={t(deleteWhy)}
            size="compact"
            className="settings-danger-icon"
            disabled={lastGuard || profile.is_default}
            onClick={() =>
              ask(t("settings.provider.deleteTitle", { name: profile.name }), t("settings.provider.deleteImpact"), async () => {
                await deleteProviderProfile(profile.id);
                if (selection === profile.id) setSelection(null);
              })
            }
          >
            <IconTrash />
          </IconButton>
        </div>
        <label className="settings-field">
          <span className="settings-field__label">{t("settings.provider.baseUrlLabel")}</span>
          {custom ? (
            <input
              className="mz-field__control"
              data-role="base-url"
              value={baseUrlEdit ?? profile.base_url ?? ""}
              onChange={(e) => {
                setBaseUrlEdit(e.target.value);
                setPlainHttpAccepted(false);
              }}
              onBlur={() => void saveBaseUrl(profile)}
              onKeyDown={(e) => onFieldKeys(e, () => void saveBaseUrl(profile), () => setBaseUrlEdit(null))}
            />
          ) : (
            <input
              className="mz-field__control"
              disabled
              readOnly
              value={typeof entry?.base_url === "string" && entry.base_url ? entry.base_url : profile.base_url || t("settings.provider.baseUrlByProvider")}
            />
          )}
        </label>
        {custom && baseUrlEdit !== null && (
          <BaseUrlAdvice
            baseUrl={baseUrlEdit}
            accepted={plainHttpAccepted}
            onAccept={(accepted) => {
              setPlainHttpAccepted(accepted);
              if (accepted) void saveBaseUrl(profile, true);
            }}
          />
        )}
        <div className="settings-field">
          <span className="settings-field__label">{t("settings.provider.apiKeyLabel")}</span>
          {!hasApiKey ? (
            <code className="settings-path" data-role="api-key">{profile.credential_configured ? MASK : t("settings.provider.stateUnconfigured")}</code>
          ) : keyEditing ? (
            <span className="settings-row">
              <input
                className="mz-field__control settings-grow"
                type={keyVisible ? "text" : "password"}
                autoFocus
                autoComplete="off"
                spellCheck={false}
                aria-label={t("settings.provider.pasteKeyAria")}
                placeholder={t("settings.provider.pasteKeyPlaceholder")}
                value={keyText}
                onChange={(e) => setKeyText(e.target.value)}
                onBlur={() => (keyText ? void saveKey(profile) : setKeyEditing(false))}
                onKeyDown={(e) =>
                  onFieldKeys(e, () => void saveKey(profile), () => {
                    setKeyText("");
                    setKeyEditing(false);
                  })
                }
              />
              {/* Keeps the focus in the field, so showing the typed key does not save it. */}
              <IconButton
                label={t(keyVisible ? "settings.provider.hideKey" : "settings.provider.showKey")}
                size="compact"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => setKeyVisible((v) => !v)}
              >
                {keyVisible ? <IconEyeOff /> : <IconEye />}
              </IconButton>
            </span>
          ) : (
            <span className="settings-row">
              <button
                type="button"
                className="settings-key-mask"
                data-role="api-key"
                title={t("settings.provider.keyChangeTitle")}
                disabled={!profile.credential_configured && !mine}
                onClick={() => setKeyEditing(true)}
              >
                {keyShown}
              </button>
              <IconButton label={t(mine ? "settings.provider.hideKey" : "settings.provider.showKey")} size="compact" onClick={() => void toggleReveal(profile)}>
                {mine ? <IconEyeOff /> : <IconEye />}
              </IconButton>
            </span>
          )}
        </div>
        <div className="settings-field">
          <span className="settings-row">
            <span className="settings-field__label">{t("settings.provider.modelsListTitle")}</span>
            <Button
              variant="ghost"
              size="compact"
              disabled={custom ? listing.phase === "loading" : catalogBusy}
              onClick={() => void (custom ? listModels(profile) : refreshCatalog())}
            >
              {t("settings.provider.getModels")}
            </Button>
          </span>
          {custom && listing.phase === "loading" && <p className="settings-muted">{t("settings.provider.loadingModels")}</p>}
          {custom && listing.phase === "error" && <p className="settings-error-line">{listing.message}</p>}
          {!custom && models.length === 0 && <p className="settings-muted">{t("settings.provider.catalogUnreadable")}</p>}
          {models.length > 0 && (
            <ul className="settings-models">
              {models.map((m) => (
                <li key={m}>{m}</li>
              ))}
            </ul>
          )}
        </div>
        {authModes.includes("oauth") && (
          <div>
            <Button
              variant="secondary"
              onClick={() => ask(t("settings.provider.reauthTitle"), t("settings.provider.reauthImpact"), startAuthorization(profile))}
            >
              {t("settings.provider.reauthButton")}
            </Button>
          </div>
        )}
      </>
    );
  };

  const relayDetail = () => {
    const email = (account?.user as { email?: unknown } | undefined)?.email;
    return (
      <>
        <div className="settings-provider-head">
          <strong className="settings-provider-name">{t("member.provider.relayLabel")}</strong>
          <span className="settings-grow" />
          {relayProfile && !relayProfile.is_default && (
            <Button variant="secondary" size="compact" onClick={() => void makeCurrent(relayProfile)}>
              {t("settings.provider.makeActive")}
            </Button>
          )}
        </div>
        {account ? (
          <div className="settings-row">
            <span data-role="account-email">{typeof email === "string" ? email : ""}</span>
            <Button variant="secondary" size="compact" disabled={accountBusy} onClick={() => void signOut()}>
              {t("member.logout.button")}
            </Button>
          </div>
        ) : (
          <div className="settings-panels">
            <strong>{t("settings.provider.notLoggedIn")}</strong>
            <p className="settings-desc">{t("settings.provider.notLoggedInBody")}</p>
            <div>
              <Button variant="primary" disabled={accountBusy} onClick={() => void signIn()}>
                {t(accountBusy ? "settings.provider.openingBrowser" : "settings.provider.loginButton")}
              </Button>
            </div>
          </div>
        )}
        <div className="settings-field">
          <span className="settings-field__label">{t("settings.provider.modelsTitle")}</span>
          <div className="settings-row">
            <span>{RELAY_MODEL}</span>
            <span className="settings-hint">{t("settings.provider.officialModelNote")}</span>
          </div>
        </div>
      </>
    );
  };

  const others = profiles.filter((p) => !isOfficialRelayProfile(p));
  return (
    <div className="settings-provider">
      <div className="settings-provider-list" role="list" aria-label={t("settings.provider.listAria")}>
        <button type="button" role="listitem" className="settings-provider-item" aria-current={relaySelected ? "true" : undefined} data-profile="relay" onClick={selectRelay}>
          <span className="settings-list__main">
            <strong>{t("member.provider.relayLabel")}</strong>
            <span className="settings-muted">{t("settings.provider.builtin")}</span>
          </span>
          <span className="settings-dot" data-tone={dot(relayProfile, true)} aria-hidden="true" />
        </button>
        {others.map((p) => (
          <button
            key={p.id}
            type="button"
            role="listitem"
            className="settings-provider-item"
            data-profile={p.id}
            aria-current={!relaySelected && shown?.id === p.id ? "true" : undefined}
            onClick={() => selectProfile(p.id)}
          >
            <span className="settings-list__main">
              <strong>{p.name}</strong>
              <span className="settings-muted">{t(isCustomProviderKind(p.kind) ? "settings.provider.custom" : "settings.provider.builtin")}</span>
            </span>
            <span className="settings-dot" data-tone={dot(p, false)} aria-hidden="true" />
          </button>
        ))}
        {profiles.length === 0 && <p className="settings-muted">{t("settings.provider.emptyProfiles")}</p>}
        <Button variant="ghost" size="compact" onClick={() => setWizardOpen(true)}>
          {t("settings.provider.addService")}
        </Button>
      </div>
      <Panel className="settings-provider-detail">
        {!shown ? <p className="settings-muted">{t("settings.provider.emptyDetail")}</p> : relayView ? relayDetail() : regularView(shown)}
        {operation && (
          <AuthPanel
            operation={operation}
            onSubmit={async (promptId, value) => {
              try {
                setOperation((await submitProviderAuthInput(operation.id, promptId, value)) as unknown as AuthOperation);
              } catch {
                notify(t("settings.provider.authInputRejected"));
              }
            }}
            onCancel={() => {
              cancelProviderAuthOperation(operation.id).then(
                (op) => {
                  setOperation(op as unknown as AuthOperation);
                  notify(t("settings.provider.authCancelledNotice"));
                },
                () => notify(t("settings.provider.authCancelFailed")),
              );
            }}
            onRetry={() => {
              retryProviderAuthOperation(operation.id).then(
                (op) => {
                  setOperation(op as unknown as AuthOperation);
                  setNudge((n) => n + 1);
                },
                () => notify(t("settings.provider.authUnreadable")),
              );
            }}
          />
        )}
      </Panel>
      <AddProviderWizard
        open={wizardOpen}
        catalog={frame.catalog ? readCatalog(frame.catalog) : null}
        existingNames={profiles.map((p) => p.name)}
        isFirstProfile={profiles.length === 0}
        onClose={() => setWizardOpen(false)}
        onCreated={() => void refresh(true)}
        onNotify={(text) => notify(text)}
        onChooseMember={() => {
          setWizardOpen(false);
          selectRelay();
        }}
      />
    </div>
  );
}
