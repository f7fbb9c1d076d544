import { afterEach, describe, expect, test } from "vitest";
import { setLocale, translate } from "../../../src/services/i18n";
import { providerCatalog } from "../../../src/services/responses";
import {
  BASE_URL_REFUSAL_KEYS,
  checkBaseUrl,
  buildWizardPayload,
  buildWizardProbePayload,
  emptyWizardDraft,
  isSafeProviderUrl,
  previewCustomRequestUrl,
  reasoningEffortChoices,
  wizardCheckFingerprint,
  wizardDefaultName,
  wizardNameConflicts,
  wizardTypeLabel,
  wizardTypeOptions,
  type CatalogProvider,
  type FinalContext,
  type WizardDraft,
} from "../../../src/providers/formRules";

afterEach(() => setLocale("zh-CN"));

const RELAY = { provider_id: "mirelo-zandit-relay", provider_name: "Mirelo Zandit", base_url: "https://relay.invalid/v1", auth_modes: ["member"], models: [] };
const OPENAI: CatalogProvider = {
  provider_id: "openai",
  provider_name: "OpenAI",
  base_url: "https://api.openai.com/v1",
  auth_modes: ["api_key", "oauth"],
  models: [{ model_id: "gpt-5.1", model_name: "GPT-5.1", reasoning: true, reasoning_efforts: ["low", "high"] }],
};
const draft = (patch: Partial<WizardDraft>): WizardDraft => ({ ...emptyWizardDraft, ...patch });
const ctx = (patch: Partial<FinalContext> = {}): FinalContext => ({
  custom: false,
  customKind: "custom_openai_compatible",
  builtinAvailable: true,
  defaultName: "OpenAI",
  selectedCustomModel: null,
  builtinModelIsReasoning: false,
  isFirstProfile: false,
  ...patch,
});

describe("type list", () => {
  test.each([
    [
      "no catalog",
      null,
      [
        ["deepseek", false],
        ["openai", false],
        ["anthropic", false],
        ["custom", true],
      ],
    ],
    [
      "only the relay",
      [RELAY],
      [
        ["deepseek", false],
        ["openai", false],
        ["anthropic", false],
        ["custom", true],
      ],
    ],
    [
      "relay and a provider",
      [OPENAI, RELAY],
      [
        ["mirelo-zandit-relay", false],
        ["openai", false],
        ["custom", true],
      ],
    ],
    [
      "a provider, no relay",
      [OPENAI],
      [
        ["openai", false],
        ["custom", true],
      ],
    ],
  ])("%s", (_name, catalog, expected) => {
    expect(wizardTypeOptions(catalog as CatalogProvider[] | null).map((o) => [o.id, o.custom])).toEqual(expected);
  });

  test("the custom and relay labels are translated, provider names are not", () => {
    setLocale("en-US");
    expect(wizardTypeOptions([RELAY, OPENAI]).map(wizardTypeLabel)).toEqual(["Mirelo Zandit (recommended)", "OpenAI", "Custom OpenAI-compatible"]);
  });

  test("default names and malformed catalog entries", () => {
    setLocale("en-US");
    const catalog = providerCatalog.parse({
      providers: [OPENAI, { provider_name: "no id" }, null, { provider_id: "x", models: [{ model_name: "no id" }] }],
    }).providers;
    expect(catalog.map((p) => [p.provider_id, p.models?.length])).toEqual([
      ["openai", 1],
      ["x", 0],
    ]);
    expect([
      wizardDefaultName(catalog, "custom"),
      wizardDefaultName(catalog, "openai"),
      wizardDefaultName(catalog, "x"),
      wizardDefaultName(catalog, "gone"),
    ]).toEqual(["Custom Provider", "OpenAI", "Provider", "Provider"]);
  });
});

describe("names, previews and fingerprints", () => {
  test.each([
    ["  my openai ", ["My OpenAI"], true],
    ["OpenAI 2", ["OpenAI"], false],
    ["   ", ["   "], false],
  ])("%j conflicts with %j: %s", (name, existing, expected) => {
    expect(wizardNameConflicts(name, existing)).toBe(expected);
  });

  test.each([
    ["custom_anthropic_compatible", "https://api.example.com/v1/", "https://api.example.com/v1/messages"],
    ["custom_anthropic_compatible", "https://api.example.com", "https://api.example.com/v1/messages"],
    ["custom_openai_compatible", "https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"],
    ["custom_openai_compatible", " https://x.test/api// ", "https://x.test/api/chat/completions"],
    ["custom_openai_compatible", "  ", ""],
    // A refused address gets no preview: nothing will ever be sent there.
    ["custom_openai_compatible", "javascript:alert(1)", ""],
    ["custom_anthropic_compatible", "file:///etc/v1", ""],
    ["custom_openai_compatible", "api.example.com/v1", ""],
    ["custom_openai_compatible", "https://api.example.com/v1?x=1#f", ""],
    ["custom_anthropic_compatible", "https://api.example.com/v1#", ""],
    ["custom_openai_compatible", "https://user:pass@api.example.com/v1", ""],
    // Plain http elsewhere is only warned about: the user may still agree to it.
    ["custom_openai_compatible", "http://10.0.0.5:8000/v1", "http://10.0.0.5:8000/v1/chat/completions"],
  ])("%s preview of %j", (kind, base, expected) => {
    expect(previewCustomRequestUrl(kind, base)).toBe(expected);
  });

  test("the fingerprint follows type, trimmed base URL and key, not the name or model", () => {
    const base = draft({ typeId: "custom", baseUrl: "https://a.test", apiKey: "k1" });
    expect(wizardCheckFingerprint({ ...base, name: "n", modelId: "m", baseUrl: " https://a.test " })).toBe(wizardCheckFingerprint(base));
    expect(wizardCheckFingerprint({ ...base, apiKey: "k2" })).not.toBe(wizardCheckFingerprint(base));
  });
});

describe("payloads", () => {
  test.each([
    ["custom without a key", draft({ typeId: "custom", baseUrl: "https://a.test" }), ctx({ custom: true }), null],
    [
      "custom",
      draft({ typeId: "custom", baseUrl: " https://a.test/v1 ", apiKey: "sk-1", name: "  " }),
      ctx({ custom: true, customKind: "custom_anthropic_compatible", defaultName: "Custom Provider" }),
      {
        name: "Custom Provider",
        kind: "custom_anthropic_compatible",
        provider_id: null,
        base_url: "https://a.test/v1",
        model_id: "",
        api_key: "sk-1",
        is_default: false,
      },
    ],
    ["built-in not in the catalog", draft({ typeId: "openai", apiKey: "sk" }), ctx({ builtinAvailable: false }), null],
    [
      "built-in without a key",
      draft({ typeId: "openai", name: " Work " }),
      ctx(),
      { name: "Work", kind: "builtin", provider_id: "openai", base_url: null, model_id: "", api_key: null, is_default: false },
    ],
  ])("probe: %s", (_name, d, c, expected) => {
    expect(buildWizardProbePayload(d, c)).toEqual(expected);
  });

  test.each([
    ["no model", draft({ typeId: "openai", apiKey: "sk" }), ctx(), null],
    [
      "built-in reasoning model, first profile",
      draft({ typeId: "openai", apiKey: "sk", modelId: " gpt-5.1 ", reasoningEffort: "high" }),
      ctx({ builtinModelIsReasoning: true, isFirstProfile: true }),
      {
        name: "OpenAI",
        kind: "builtin",
        provider_id: "openai",
        base_url: null,
        model_id: "gpt-5.1",
        reasoning_effort: "high",
        context_window: null,
        max_tokens: null,
        api_key: "sk",
        is_default: true,
      },
    ],
    [
      "effort dropped for a model without reasoning",
      draft({ typeId: "openai", modelId: "m", reasoningEffort: "high" }),
      ctx(),
      {
        name: "OpenAI",
        kind: "builtin",
        provider_id: "openai",
        base_url: null,
        model_id: "m",
        reasoning_effort: null,
        context_window: null,
        max_tokens: null,
        api_key: null,
        is_default: false,
      },
    ],
    [
      "custom with a discovered model",
      draft({ typeId: "custom", baseUrl: "https://a.test", apiKey: "sk", modelId: "m1", reasoningEffort: "high" }),
      ctx({ custom: true, defaultName: "Custom Provider", selectedCustomModel: { context_window: 32768, max_tokens: "8k" } }),
      {
        name: "Custom Provider",
        kind: "custom_openai_compatible",
        provider_id: null,
        base_url: "https://a.test",
        model_id: "m1",
        reasoning_effort: null,
        context_window: 32768,
        max_tokens: null,
        api_key: "sk",
        is_default: false,
      },
    ],
    ["custom without a base URL", draft({ typeId: "custom", apiKey: "sk", modelId: "m1" }), ctx({ custom: true }), null],
  ])("final: %s", (_name, d, c, expected) => {
    expect(buildWizardPayload(d, c)).toEqual(expected);
  });
});

describe("service address", () => {
  test.each([
    ["https://api.example.com/v1", "ok"],
    [" https://api.example.com ", "ok"],
    ["http://127.0.0.1:11434/v1", "ok"],
    ["http://127.255.0.9/v1", "ok"],
    ["http://localhost:8080", "ok"],
    ["http://[::1]:8080/v1", "ok"],
    ["http://192.168.1.5:8080/v1", "plainHttp"],
    ["http://api.example.com/v1", "plainHttp"],
    ["http://localhost.example.com/v1", "plainHttp"],
    ["http://127.0.0.1.example.com/v1", "plainHttp"],
    ["http://128.0.0.1/v1", "plainHttp"],
    ["api/v1", "invalid"],
    ["api.example.com/v1", "invalid"],
    ["ftp://api.example.com/v1", "invalid"],
    ["javascript:alert(1)", "invalid"],
    ["file:///etc/passwd", "invalid"],
    ["https://", "invalid"],
    ["", "invalid"],
    // The parser mends a missing or odd "//", but the address is sent as typed.
    ["https:api.example.com/v1", "invalid"],
    ["https:/api.example.com/v1", "invalid"],
    ["https:///api.example.com/v1", "invalid"],
    ["https:\\\\api.example.com/v1", "invalid"],
    ["https:/\\@api.example.com/v1", "invalid"],
    ["https://\\@api.example.com/v1", "invalid"],
    // A space inside would be encoded, or a tab dropped, by the parser; the whole address is trimmed.
    ["https://api.example.com/v1 x", "space"],
    ["https://api.example.com/my models", "space"],
    ["https://api.example.com/v\t1", "space"],
    ["https:// api.example.com/v1", "space"],
    [" \thttps://api.example.com/v1 \n", "ok"],
    // The parser reads a backslash as "/", another reader may keep it in the authority and find another host.
    ["https://api.example.com\\@evil.example/v1", "backslash"],
    ["https://api.example.com\\v1", "backslash"],
    ["https://api.example.com/v1\\models", "backslash"],
    ["https://api.example.com/v1/%5Cmodels", "ok"],
    ["https://api.example.com/my%20models", "ok"],
    // A port is a number from 1 to 65535.
    ["https://api.example.com:99999/v1", "port"],
    ["https://api.example.com:65536", "port"],
    ["https://api.example.com:0/v1", "port"],
    ["http://[::1]:70000/v1", "port"],
    ["https://api.example.com:65535/v1", "ok"],
    ["https://api.example.com:1/v1", "ok"],
    ["https://api.example.com:8x/v1", "invalid"],
    // Request paths are appended to the base: a query or fragment would swallow them.
    ["https://api.example.com/v1?x=1#f", "query"],
    ["https://api.example.com/v1?x=1", "query"],
    ["https://api.example.com/v1?", "query"],
    ["https://api.example.com?", "query"],
    ["http://127.0.0.1:8080/v1?key=1", "query"],
    ["https://api.example.com/v1#f", "fragment"],
    ["https://api.example.com/v1#", "fragment"],
    ["https://api.example.com/v1#a?b", "fragment"],
    // Credentials in the address would travel with every request and show in the preview.
    ["https://user:pass@api.example.com/v1", "credentials"],
    ["https://user@api.example.com/v1", "credentials"],
    ["https://:pass@api.example.com/v1", "credentials"],
    ["https://@api.example.com/v1", "credentials"],
    ["https://@api.example.com:99999/v1", "credentials"],
    ["http://user:pass@192.168.1.5/v1", "credentials"],
    ["https://user:pass@api.example.com/v1?x=1", "credentials"],
    // An "@" in the path is not user info.
    ["https://api.example.com/v1/@org/models", "ok"],
    ["https://api.example.com:8443/v1", "ok"],
    ["https://api.example.com/v1/", "ok"],
    ["https://api.example.com/v1/%40org", "ok"],
    ["HTTPS://API.EXAMPLE.COM/v1", "ok"],
    // The parser maps these away in the host, or encodes them in the path: the address checked would not
    // be the one sent.
    ["https://api.exa\u200bmple.com/v1", "characters"],
    ["https://api.example.com\u200b", "characters"],
    ["https://api.example.com/v1\u200b", "characters"],
    ["https://api.exa\u00admple.com/v1", "characters"],
    ["https://ａｐｉ.example.com/v1", "characters"],
    ["ｈｔｔｐｓ://api.example.com/v1", "characters"],
    ["https://例子.测试/v1", "characters"],
    ["https://api.example.com/模型", "characters"],
    ["https://api.example.com/v1\u0001", "characters"],
    ["https://api.example.com/v1\u007f", "characters"],
    // An empty port is dropped.
    ["https://api.example.com:/v1", "port"],
    ["https://api.example.com:", "port"],
    ["http://[::1]:/v1", "port"],
    // Other rewrites: a host in another spelling, a port's leading 0, dot segments, characters the parser escapes.
    ["https://api%2Eexample.com/v1", "rewritten"],
    ["http://127.1:8080/v1", "rewritten"],
    ["http://0x7f.0.0.1/v1", "rewritten"],
    ["https://api.example.com:08443/v1", "rewritten"],
    ["https://api.example.com:0443/v1", "rewritten"],
    ["https://api.example.com/v1/../v2", "rewritten"],
    ["https://api.example.com/./v1", "rewritten"],
    ["https://api.example.com/v1/..", "rewritten"],
    ["https://api.example.com/v1/%2e%2E/v2", "rewritten"],
    ["https://api.example.com/v1/{model}", "rewritten"],
    ['https://api.example.com/v1/"x"', "rewritten"],
    // What the parser only spells its own way still names the same place.
    ["https://api.example.com", "ok"],
    ["https://api.example.com/", "ok"],
    ["https://api.example.com:443/v1", "ok"],
    ["http://localhost:80/v1", "ok"],
    ["https://API.Example.COM:8443/V1/Models", "ok"],
    ["http://[0:0:0:0:0:0:0:1]:8080/v1", "ok"],
    ["https://[2001:db8::1]:8443/v1/", "ok"],
    ["https://xn--fsqu00a.xn--0zwm56d/v1", "ok"],
    ["https://api.example.com./v1", "ok"],
    ["https://api.example.com/v1/%E6%A8%A1%E5%9E%8B", "ok"],
    ["https://api.example.com/v1/.well-known/..x", "ok"],
    ["https://api.example.com/a|b~c!$&'()*+,;=:@", "ok"],
    ["http://192.168.1.5:8080/", "plainHttp"],
  ])("%j is %s", (text, check) => {
    expect(checkBaseUrl(text)).toBe(check);
  });

  test("each refusal says why, in both languages", async () => {
    const { loadAllTexts } = await import("../../../src/shell/screenTexts");
    await loadAllTexts();
    const reasons = (locale: "zh-CN" | "en-US") =>
      ["invalid", "space", "backslash", "port", "query", "fragment", "credentials", "characters", "rewritten"].map((check) => {
        const key = BASE_URL_REFUSAL_KEYS[check as keyof typeof BASE_URL_REFUSAL_KEYS];
        return translate(locale, key);
      });
    for (const locale of ["zh-CN", "en-US"] as const) {
      const texts = reasons(locale);
      expect(new Set(texts).size, locale).toBe(9);
      for (const text of texts) expect(text, locale).not.toMatch(/^settings\./);
    }
    expect(reasons("en-US").slice(1)).toEqual([
      "Remove the spaces from the address; a space in the path is written %20.",
      'Write "/" rather than "\\" in the address: programs read "\\" in different ways.',
      'The port (the number after the host and ":") must be between 1 and 65535.',
      'Leave out the query (the part from "?"): request paths are added after the address.',
      'Leave out the fragment (the part from "#"): request paths are added after the address.',
      'Leave the user name and password out of the address (the part before "@"); the key goes in the API key field.',
      'The address holds an invisible, full-width or other non-ASCII character, which would be changed before it is sent. Type it in plain ASCII (a character of the path as %XX, an international host name in its "xn--" form).',
      'The address would be rewritten before it is sent (for example "/../" or "/./" in the path, a port starting with 0, or a shortened IP address). Write it out as it should be sent.',
    ]);
  });

  test.each([
    ["https://a.test", false, true],
    ["http://a.test", false, false],
    ["http://a.test", true, true],
    ["ftp://a.test", true, false],
    ["https://a.test/v1?x=1#f", false, false],
    ["https://a.test/v1#f", false, false],
    ["https://user:pass@a.test/v1", false, false],
    ["http://user@a.test/v1", true, false],
    ["https:a.test/v1", false, false],
    ["https:/\\@a.test/v1", false, false],
    ["https://a.test/v1 x", false, false],
    ["https://a.test:99999/v1", false, false],
    ["https://a.te\u200bst/v1", false, false],
    ["https://a.test:/v1", false, false],
    ["https://a.test/v1/../v2", false, false],
  ])("a key goes to %j (plain http agreed: %j): %j", (baseUrl, plainHttpAccepted, sent) => {
    const d = draft({ typeId: "custom", baseUrl, apiKey: "sk", modelId: "m" });
    const c = ctx({ custom: true, plainHttpAccepted });
    expect(buildWizardProbePayload(d, c) !== null).toBe(sent);
    expect(buildWizardPayload(d, c) !== null).toBe(sent);
  });
});

describe("reasoning effort choices", () => {
  test.each([
    ["no list on the model", { model_id: "m" }, "", ["", "off", "minimal", "low", "medium", "high"]],
    ["narrowed", { model_id: "m", reasoning_efforts: ["high", "low"] }, "", ["", "low", "high"]],
    ["empty list", { model_id: "m", reasoning_efforts: [] }, "", [""]],
    ["a stored effort outside the list is kept", { model_id: "m", reasoning_efforts: ["low"] }, "turbo", ["", "low", "turbo"]],
  ])("%s", (_name, model, effort, expected) => {
    expect(reasoningEffortChoices(model, effort)).toEqual(expected);
  });
});

test.each([
  ["https://auth.provider.test/device", true],
  ["http://auth.provider.test/device", false],
  ["file:///etc/passwd", false],
  ["javascript:alert(1)", false],
  ["mirelozandit://auth?ticket=1", false],
  ["not a url", false],
  [42, false],
])("provider link %j may open: %s", (url, expected) => {
  expect(isSafeProviderUrl(url)).toBe(expected);
});
