// Model services section: the provider profiles the coach uses, one profile's details (name, base URL,
// API key, models), making one current, deleting, OAuth or device-code authorization, and the hosted
// relay that comes with the user's account.
import { useEffect, useState, type KeyboardEvent } from "react";
import { deleteProviderProfile } from "../services/api";
import { useT } from "../services/i18n";
import { isCustomProviderKind, isOfficialRelayProfile, OFFICIAL_RELAY_PROVIDER_ID } from "../services/providerProfiles";
import { Button, IconButton, Panel } from "../kit/index";
import { BusyButton } from "../kit/BusyButton";
import { IconEye, IconEyeOff, IconPencil, IconTrash } from "../kit/icons";
import { useSearchParams } from "../services/router";
import { AddProviderWizard } from "../providers/AddProviderWizard";
import { useProviderAuthorization } from "../providers/authorization";
import { BaseUrlAdvice } from "../providers/BaseUrlAdvice";
import { AuthPanel } from "./AuthPanel";
import type { Json, SettingsFrame } from "./frame";
import type { CatalogProvider } from "../services/responses";
import { defaultProfile, type ProviderProfile } from "./rules";
import { useProfileEditor } from "./useProfileEditor";
import { useRelayAccount } from "./useRelayAccount";

const MASK = "••••••••";
const RELAY_MODEL = "DeepSeek V4.1 Flash";

export function ProviderSection({ frame }: { frame: SettingsFrame }) {
  const t = useT();
  const search = useSearchParams();
  const { notify, refresh, ask } = frame;
  const profiles = frame.profiles as unknown as ProviderProfile[];
  const [selection, setSelection] = useState<number | null>(null);
  const [relaySelected, setRelaySelected] = useState(false);
  const editor = useProfileEditor(frame);
  const { account, accountBusy, signIn, signOut } = useRelayAccount(relaySelected, frame);
  const authorization = useProviderAuthorization({
    onSucceeded: (take) =>
      void take().then(
        () => {
          notify(t("settings.provider.authSucceededTest"));
          void refresh(true);
        },
        () => notify(t("settings.provider.authUnreadable")),
      ),
    onReadFailed: () => notify(t("settings.provider.authUnreadable")),
  });
  const operation = authorization.operation;
  const [wizardOpen, setWizardOpen] = useState(false);

  useEffect(() => {
    if (search.get("provider") === "official") setRelaySelected(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (frame.loading)
    return (
      <p className="settings-muted" role="status">
        {t("settings.provider.loadingSettings")}
      </p>
    );

  const relayProfile = profiles.find((p) => isOfficialRelayProfile(p)) ?? null;
  const fallback = defaultProfile(profiles);
  const placeholder: ProviderProfile = {
    id: -1,
    name: t("member.provider.relayLabel"),
    provider_id: OFFICIAL_RELAY_PROVIDER_ID,
    kind: "builtin",
    base_url: null,
    model_id: "",
    is_default: false,
    configured: false,
    credential_configured: false,
    has_api_key: false,
    status: "unconfigured",
  };
  const shown: ProviderProfile | null = relaySelected ? (relayProfile ?? placeholder) : (profiles.find((p) => p.id === selection) ?? fallback);
  const relayView = relaySelected || (!!shown && isOfficialRelayProfile(shown));
  const custom = !!shown && isCustomProviderKind(shown.kind);
  const catalog = editor.refreshedCatalog ?? frame.catalog;
  const entry: CatalogProvider | undefined = !shown
    ? undefined
    : relayView
      ? catalog?.providers.find((p) => p.provider_id === OFFICIAL_RELAY_PROVIDER_ID)
      : custom
        ? undefined
        : catalog?.providers.find((p) => p.provider_id === shown.provider_id);
  const authModes = relayView ? (entry ? entry.auth_modes : ["api_key"]) : custom ? (entry ? entry.auth_modes : ["api_key"]) : entry ? entry.auth_modes : [];
  const lastGuard = profiles.length <= 1;

  const selectRelay = () => {
    setRelaySelected(true);
    setSelection(null);
    editor.clearDetail();
  };
  const selectProfile = (id: number) => {
    setRelaySelected(false);
    setSelection(id);
    editor.clearDetail();
    editor.setListing({ phase: "idle", ids: [] });
    editor.setRefreshedCatalog(null);
  };

  const startAuthorization = (profile: ProviderProfile) => async () => {
    await authorization.start(profile.id);
    notify(t("settings.provider.authorizePrompt"));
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
    const mine = editor.revealed && editor.revealed.id === profile.id ? editor.revealed.key : null;
    const keyShown = mine ?? (profile.credential_configured ? MASK : t("settings.provider.stateUnconfigured"));
    const models = custom
      ? editor.listing.phase === "ready"
        ? editor.listing.ids
        : editor.listing.phase === "idle"
          ? (profile.discovered_models ?? []).map((m) => String(m.model_id ?? "")).filter(Boolean)
          : []
      : (entry?.models ?? []).map((m) => m.model_name || m.model_id);
    return (
      <>
        <div className="settings-provider-head">
          {editor.nameEdit !== null ? (
            <input
              className="mz-field__control"
              aria-label={t("settings.provider.nameInputAria")}
              autoFocus
              value={editor.nameEdit}
              onChange={(e) => editor.setNameEdit(e.target.value)}
              onBlur={() => void editor.saveName(profile)}
              onKeyDown={(e) =>
                onFieldKeys(
                  e,
                  () => void editor.saveName(profile),
                  () => editor.setNameEdit(null),
                )
              }
            />
          ) : custom ? (
            <>
              <button type="button" className="settings-provider-name" title={t("settings.provider.editNameTitle")} onClick={() => editor.setNameEdit(profile.name)}>
                {profile.name}
              </button>
              <IconButton label={t("settings.provider.editNameAria")} size="compact" onClick={() => editor.setNameEdit(profile.name)}>
                <IconPencil />
              </IconButton>
            </>
          ) : (
            <strong className="settings-provider-name">{profile.name}</strong>
          )}
          <span className="settings-chip">{t(custom ? "settings.provider.customProtocolChip" : "settings.provider.builtin")}</span>
          <span className="settings-grow" />
          {!profile.is_default && (
            <Button variant="secondary" size="compact" onClick={() => void editor.makeCurrent(profile)}>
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
              value={editor.baseUrlEdit ?? profile.base_url ?? ""}
              onChange={(e) => {
                editor.setBaseUrlEdit(e.target.value);
                editor.setPlainHttpAccepted(false);
              }}
              onBlur={() => void editor.saveBaseUrl(profile)}
              onKeyDown={(e) =>
                onFieldKeys(
                  e,
                  () => void editor.saveBaseUrl(profile),
                  () => editor.setBaseUrlEdit(null),
                )
              }
            />
          ) : (
            <input className="mz-field__control" disabled readOnly value={entry?.base_url || profile.base_url || t("settings.provider.baseUrlByProvider")} />
          )}
        </label>
        {custom && editor.baseUrlEdit !== null && (
          <BaseUrlAdvice
            baseUrl={editor.baseUrlEdit}
            accepted={editor.plainHttpAccepted}
            onAccept={(accepted) => {
              editor.setPlainHttpAccepted(accepted);
              if (accepted) void editor.saveBaseUrl(profile, true);
            }}
          />
        )}
        <div className="settings-field">
          <span className="settings-field__label">{t("settings.provider.apiKeyLabel")}</span>
          {!hasApiKey ? (
            <code className="settings-path" data-role="api-key">
              {profile.credential_configured ? MASK : t("settings.provider.stateUnconfigured")}
            </code>
          ) : editor.keyEditing ? (
            <span className="settings-row">
              <input
                className="mz-field__control settings-grow"
                type={editor.keyVisible ? "text" : "password"}
                autoFocus
                autoComplete="off"
                spellCheck={false}
                aria-label={t("settings.provider.pasteKeyAria")}
                placeholder={t("settings.provider.pasteKeyPlaceholder")}
                value={editor.keyText}
                onChange={(e) => editor.setKeyText(e.target.value)}
                onBlur={() => (editor.keyText ? void editor.saveKey(profile) : editor.setKeyEditing(false))}
                onKeyDown={(e) =>
                  onFieldKeys(
                    e,
                    () => void editor.saveKey(profile),
                    () => {
                      editor.setKeyText("");
                      editor.setKeyEditing(false);
                    },
                  )
                }
              />
              {/* Keeps the focus in the field, so showing the typed key does not save it. */}
              <IconButton
                label={t(editor.keyVisible ? "settings.provider.hideKey" : "settings.provider.showKey")}
                size="compact"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => editor.setKeyVisible((v) => !v)}
              >
                {editor.keyVisible ? <IconEyeOff /> : <IconEye />}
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
                onClick={() => editor.setKeyEditing(true)}
              >
                {keyShown}
              </button>
              <IconButton
                label={t(mine ? "settings.provider.hideKey" : "settings.provider.showKey")}
                size="compact"
                onClick={() => void editor.toggleReveal(profile)}
              >
                {mine ? <IconEyeOff /> : <IconEye />}
              </IconButton>
            </span>
          )}
        </div>
        <div className="settings-field">
          <span className="settings-row">
            <span className="settings-field__label">{t("settings.provider.modelsListTitle")}</span>
            <BusyButton
              variant="ghost"
              size="compact"
              busy={custom ? editor.listing.phase === "loading" : editor.catalogBusy}
              onClick={() => void (custom ? editor.listModels(profile) : editor.refreshCatalog())}
            >
              {t("settings.provider.getModels")}
            </BusyButton>
          </span>
          {custom && editor.listing.phase === "loading" && <p className="settings-muted">{t("settings.provider.loadingModels")}</p>}
          {custom && editor.listing.phase === "error" && <p className="settings-error-line">{t(editor.listing.failure)}</p>}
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
            <Button variant="secondary" onClick={() => ask(t("settings.provider.reauthTitle"), t("settings.provider.reauthImpact"), startAuthorization(profile))}>
              {t("settings.provider.reauthButton")}
            </Button>
          </div>
        )}
      </>
    );
  };

  const relayDetail = () => {
    const email = account?.user?.email;
    return (
      <>
        <div className="settings-provider-head">
          <strong className="settings-provider-name">{t("member.provider.relayLabel")}</strong>
          <span className="settings-grow" />
          {relayProfile && !relayProfile.is_default && (
            <Button variant="secondary" size="compact" onClick={() => void editor.makeCurrent(relayProfile)}>
              {t("settings.provider.makeActive")}
            </Button>
          )}
        </div>
        {account ? (
          <div className="settings-row">
            <span data-role="account-email">{email ?? ""}</span>
            <BusyButton variant="secondary" size="compact" busy={accountBusy} onClick={() => void signOut()}>
              {t("member.logout.button")}
            </BusyButton>
          </div>
        ) : (
          <div className="settings-panels">
            <strong>{t("settings.provider.notLoggedIn")}</strong>
            <p className="settings-desc">{t("settings.provider.notLoggedInBody")}</p>
            <div>
              <BusyButton variant="primary" busy={accountBusy} onClick={() => void signIn()}>
                {t(accountBusy ? "settings.provider.openingBrowser" : "settings.provider.loginButton")}
              </BusyButton>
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
        <button
          type="button"
          role="listitem"
          className="settings-provider-item"
          aria-current={relaySelected ? "true" : undefined}
          data-profile="relay"
          onClick={selectRelay}
        >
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
            onSubmit={(promptId, value) => authorization.submit(promptId, value).catch(() => notify(t("settings.provider.authInputRejected")))}
            onCancel={() => {
              authorization.cancel().then(
                () => notify(t("settings.provider.authCancelledNotice")),
                () => notify(t("settings.provider.authCancelFailed")),
              );
            }}
            onRetry={() => {
              authorization.retry().catch(() => notify(t("settings.provider.authUnreadable")));
            }}
          />
        )}
      </Panel>
      <AddProviderWizard
        open={wizardOpen}
        catalog={frame.catalog ? frame.catalog.providers : null}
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
