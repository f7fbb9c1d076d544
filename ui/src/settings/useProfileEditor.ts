// One profile's details being edited in the settings: name, base URL, API key (typed, shown or revealed),
// its models listed from the service, the catalogue read again, and making it current.
import { useState } from "react";
import {
  getProviderCredential,
  listStoredCustomProviderModels,
  refreshProviderCatalog,
  setDefaultProviderProfile,
  setProviderApiKey,
  updateProviderProfile,
} from "../services/api";
import { useT, type TextKey } from "../services/i18n";
import { baseUrlUsable } from "../providers/formRules";
import type { Json, SettingsFrame } from "./frame";
import { profileUpdateBody, refusedInput, type ProviderProfile } from "./rules";
import type { ProviderCatalog } from "../services/responses";

/** The models listed from the service; a failure is kept as its key and worded when drawn. */
export type Listing = { phase: "idle" | "loading" | "ready"; ids: string[] } | { phase: "error"; ids: string[]; failure: TextKey };

export function useProfileEditor({ notify, refresh }: Pick<SettingsFrame, "notify" | "refresh">) {
  const t = useT();
  const [nameEdit, setNameEdit] = useState<string | null>(null);
  const [baseUrlEdit, setBaseUrlEdit] = useState<string | null>(null);
  const [plainHttpAccepted, setPlainHttpAccepted] = useState(false);
  const [keyText, setKeyText] = useState("");
  const [keyEditing, setKeyEditing] = useState(false);
  const [keyVisible, setKeyVisible] = useState(false);
  const [revealed, setRevealed] = useState<{ id: number; key: string } | null>(null);
  const [settingCurrent, setSettingCurrent] = useState(false);
  const [listing, setListing] = useState<Listing>({ phase: "idle", ids: [] });
  const [refreshedCatalog, setRefreshedCatalog] = useState<ProviderCatalog | null>(null);
  const [catalogBusy, setCatalogBusy] = useState(false);

  const clearDetail = () => {
    setKeyText("");
    setKeyEditing(false);
    setKeyVisible(false);
    setRevealed(null);
    setBaseUrlEdit(null);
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
    } catch (error) {
      notify(t(refusedInput(error) ? "settings.provider.baseUrlSaveFailed" : "settings.provider.baseUrlSaveServiceFailed"));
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
        setRevealed({ id: profile.id, key: answer.api_key ?? "" });
      } catch {
        notify(t("settings.provider.keyUnreadable"));
      }
      return;
    }
    setKeyEditing(true);
  };

  const listModels = async (profile: ProviderProfile) => {
    setListing({ phase: "loading", ids: [] });
    try {
      const answer = await listStoredCustomProviderModels(profile.id);
      const ids = answer.models.map((m) => m.model_id);
      setListing(ids.length > 0 ? { phase: "ready", ids } : { phase: "error", ids: [], failure: "settings.provider.noModels" });
      void refresh(true);
    } catch {
      setListing({ phase: "error", ids: [], failure: "settings.provider.discoveryFailed" });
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

  return {
    nameEdit,
    setNameEdit,
    baseUrlEdit,
    setBaseUrlEdit,
    plainHttpAccepted,
    setPlainHttpAccepted,
    keyText,
    setKeyText,
    keyEditing,
    setKeyEditing,
    keyVisible,
    setKeyVisible,
    revealed,
    listing,
    setListing,
    refreshedCatalog,
    setRefreshedCatalog,
    catalogBusy,
    clearDetail,
    makeCurrent,
    saveName,
    saveBaseUrl,
    saveKey,
    toggleReveal,
    listModels,
    refreshCatalog,
  };
}
