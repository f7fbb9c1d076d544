// Step 1 of onboarding apart from its view: the catalogue, the chosen provider or custom service, its
// key and model, the connection test and the provider's authorisation.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  createProviderProfile,
  discoverCustomProviderModels,
  getDefaultProviderStatus,
  getProviderAuthCapabilities,
  getProviderCatalog,
  listProviderProfiles,
  testProviderProfile,
  updateProviderProfile,
} from "../services/api";
import { line, useT, wordLine, type Line } from "../services/i18n";
import { firstAuthMode, isCustomProviderKind } from "../services/providerProfiles";
import { useCustomModelDiscovery } from "../providers/useCustomModelDiscovery";
import { baseUrlUsable, type CatalogProvider } from "../providers/formRules";
import { useProviderAuthorization } from "../providers/authorization";
import type { ConnectionStatus } from "./rules";

type Json = Record<string, unknown>;
export type Tone = "error" | "success" | "info";

export const CUSTOM_OPTION = "custom";
const discover = (req: { base_url: string; api_key: string }, signal: AbortSignal) => discoverCustomProviderModels(req, { signal });

export function useProviderConnection() {
  const t = useT();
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
  const [status, setStatus] = useState<ConnectionStatus>("loading");
  const [profileId, setProfileId] = useState<number | null>(null);
  const [existing, setExisting] = useState<Json | null>(null);
  const [promptInput, setPromptInput] = useState("");
  // Kept as what it says, not as text: the message is worded when drawn, in the language shown then.
  const [shown, setShown] = useState<{ line: Line | null; tone: Tone }>({ line: null, tone: "error" });
  const live = useRef(true);
  const setMessage = (said: Line | null, tone: Tone = "error") => setShown({ line: said, tone });
  const message = { text: shown.line ? wordLine(t, shown.line) : "", tone: shown.tone };

  const urlUsable = baseUrlUsable(baseUrl, plainHttpAccepted);
  const discovery = useCustomModelDiscovery({ enabled: customMode && !protocolShown && urlUsable, baseUrl, apiKey, discover });
  const { reset: resetDiscovery, confirmProtocol, enterManualMode } = discovery;
  useEffect(() => {
    if (customMode && discovery.needsProtocolChoice && !protocolShown) setProtocolShown(true);
  }, [customMode, discovery.needsProtocolChoice, protocolShown]);

  const provider = providers.find((p) => p.provider_id === selected);
  const ready = status === "ready";

  // ---- start ----
  useEffect(() => {
    live.current = true;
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
          for (const p of capabilities.value.providers) modes.set(p.provider_id, p.auth_modes);
        }
        setProviders(catalog.value.providers.map((p) => (modes.has(p.provider_id) ? { ...p, auth_modes: modes.get(p.provider_id) } : p)));
      } else {
        setCatalogUnavailable(true);
        setMessage(line("onboarding.catalog.unavailable"));
      }
      const answer = defaults.status === "fulfilled" ? defaults.value : null;
      const savedId = answer?.status === "ready" ? answer.profile_id : null;
      if (savedId != null) {
        const id = savedId;
        setProfileId(id);
        setStatus("ready");
        setCatalogUnavailable(false);
        setMessage(line("onboarding.connect.successSaved"), "success");
        const found = profiles.status === "fulfilled" ? (profiles.value.profiles.find((p) => p.id === id) ?? null) : null;
        setExisting(found);
        if (found && isCustomProviderKind(found.kind)) {
          setCustomMode(true);
          confirmProtocol(found.kind);
          setProtocolShown(true);
          setBaseUrl(found.base_url ?? "");
          setCustomModel(found.model_id ?? "");
          // The saved model shows in the model field; the list is not read again without a key.
          enterManualMode();
        } else if (found) {
          setSelected(found.provider_id ?? "");
          setModel(found.model_id ?? "");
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

  const chooseProvider = (id: string) => {
    setModel("");
    setApiKey("");
    setProfileId(null);
    setExisting(null);
    setMessage(null);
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
    setMessage(null);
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
        setMessage(line("onboarding.connect.successModel", { model: builtIn ? modelName : customModel }), "success");
        if (builtIn) {
          getProviderCatalog()
            .then((fresh) => {
              if (!live.current) return;
              const byId = new Map(fresh.providers.map((p) => [p.provider_id, p.models]));
              setProviders((list) => list.map((p) => (byId.has(p.provider_id) ? { ...p, models: byId.get(p.provider_id) } : p)));
            })
            .catch(() => {});
        }
      } else {
        setStatus("failed");
        setMessage(answer.message != null ? { text: answer.message } : line("onboarding.connect.failed"));
      }
    },
    [modelName, customModel],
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
          setMessage(line("onboarding.connect.failed"));
        }
      })();
    },
    onEnded: () => {
      setStatus("failed");
      setMessage(line("onboarding.auth.incomplete"));
    },
    onReadFailed: () => {
      if (!live.current) return;
      setStatus("failed");
      setMessage(line("onboarding.auth.statusUnreadable"));
    },
  });
  const operation = authorization.operation;

  const testConnection = async () => {
    setStatus("testing");
    setMessage(null);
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
          context_window: chosen?.context_window ?? null,
          max_tokens: chosen?.max_tokens ?? null,
          api_key: apiKey,
          is_default: true,
        };
      } else {
        body = { name: provider?.provider_name || selected, kind: "builtin", provider_id: selected, model_id: model, is_default: true };
        if (authMode === "api_key") body.api_key = apiKey;
      }
      let id = profileId;
      if (id === null) {
        id = (await createProviderProfile(body)).id;
      } else {
        await updateProviderProfile(id, body);
      }
      if (!live.current) return;
      setProfileId(id);
      if (!customMode && authMode === "oauth") {
        setStatus("authorizing");
        await authorization.start(id);
        if (!live.current) return;
        setMessage(line("onboarding.auth.followProvider"), "info");
        return;
      }
      await finishTest(id, !customMode);
    } catch {
      if (!live.current) return;
      setStatus("failed");
      setMessage(line("onboarding.connect.failed"));
    }
  };

  const submitPrompt = async () => {
    const prompt = operation?.prompts[0];
    if (!operation || !prompt || !promptInput) return;
    try {
      await authorization.submit(prompt.prompt_id ?? "", promptInput);
      if (!live.current) return;
      setPromptInput("");
    } catch {
      if (live.current) setMessage(line("onboarding.auth.inputRejected"));
    }
  };

  const formComplete = customMode
    ? urlUsable && !!customModel && !!apiKey && discovery.protocolConfirmed
    : !!selected && !!model && (authMode !== "api_key" || apiKey !== "");
  const modelDue = !customMode && !!provider && (authMode !== "api_key" || apiKey.trim() !== "" || (ready && existing?.has_api_key === true));
  const statusLine = (() => {
    if (status === "testing") return { text: t("onboarding.status.testing"), tone: "loading" };
    if (status === "authorizing") return { text: t("onboarding.status.authorizing"), tone: "loading" };
    if ((status === "failed" || (catalogUnavailable && !customMode)) && message.text) return { text: message.text, tone: "error" };
    if (ready && message.text) return { text: message.text, tone: "success" };
    return null;
  })();

  return {
    providers,
    catalogUnavailable,
    selected,
    customMode,
    model,
    authMode,
    setAuthMode,
    apiKey,
    setApiKey,
    baseUrl,
    plainHttpAccepted,
    setPlainHttpAccepted,
    customModel,
    setCustomModel,
    protocolShown,
    status,
    setStatus,
    existing,
    promptInput,
    setPromptInput,
    message,
    setMessage,
    discovery,
    confirmProtocol,
    provider,
    ready,
    chooseProvider,
    chooseModel,
    editCustom,
    modelName,
    operation,
    testConnection,
    submitPrompt,
    formComplete,
    modelDue,
    statusLine,
  };
}
