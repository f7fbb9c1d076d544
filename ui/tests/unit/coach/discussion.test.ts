import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { act, createElement } from "react";
import {
  ModelEffortPicker,
  effectiveEffort,
  effortsFor,
  offeredModels,
  pickerVisible,
  type Catalog,
  type PickerProfile,
} from "../../../src/coach/discussion/ModelEffortPicker";
import { addChip, buildReferenceCandidates, findMentionQuery, intentText, matchCandidates, pickCandidate } from "../../../src/coach/discussion/references";
import { analysisChipLabel, chipText, currentItem, trainingState } from "../../../src/coach/discussion/model";
import { currentTraining } from "../../../src/services/responses";
import { setLocale, t } from "../../../src/services/i18n";
import { cleanup, click, render } from "./render";
import { jsonResponse } from "../helpers";

beforeAll(() => setLocale("en-US"));

const profile = (over: Partial<PickerProfile> = {}): PickerProfile => ({
  id: 1,
  kind: "builtin",
  provider_id: "p",
  name: "P",
  base_url: "",
  model_id: "m1",
  reasoning_effort: null,
  is_default: true,
  ...over,
});
const catalog = (models: Catalog["providers"][number]["models"]): Catalog => ({
  providers: [
    { provider_id: "p", models },
    { provider_id: "q", models: [{ model_id: "x" }, { model_id: "y" }] },
  ],
});

describe("model and effort picker", () => {
  test("a built-in profile needs two offered models, any other kind one", () => {
    const one = catalog([{ model_id: "m1" }]);
    expect(pickerVisible(profile(), offeredModels(profile(), one))).toBe(false);
    expect(pickerVisible(profile({ kind: "custom_openai_compatible" }), offeredModels(profile(), one))).toBe(true);
    expect(pickerVisible(profile(), offeredModels(profile(), catalog([{ model_id: "m1" }, { model_id: "m2" }])))).toBe(true);
    expect(pickerVisible(null, [])).toBe(false);
    expect(offeredModels(profile({ provider_id: "none" }), one)).toEqual([]);
  });

  test("efforts: Default always, the others only where the model's list allows them", () => {
    expect(effortsFor({ model_id: "m", reasoning: true, reasoning_efforts: ["low", "high"] })).toEqual(["", "low", "high"]);
    expect(effortsFor({ model_id: "m", reasoning: true })).toEqual(["", "off", "minimal", "low", "medium", "high"]);
  });

  // After a switch to a model offering only Low/Medium, a stored "high" must not stay on the label.
  test.each([
    ["high", ["low", "medium"], ""],
    ["medium", ["low", "medium"], "medium"],
    ["high", undefined, "high"],
    [null, ["low"], ""],
    ["bogus", undefined, ""],
  ] as const)("stored effort %s with the model's list %j shows %j", (stored, efforts, shown) => {
    expect(effectiveEffort(stored, { model_id: "m", reasoning: true, reasoning_efforts: efforts ? [...efforts] : undefined })).toBe(shown);
  });
});

// The picker against a stand-in sidecar: what reaches it, and what the buttons then say.
describe("model and effort picker, switching", () => {
  const MODELS = [
    { model_id: "m1", model_name: "Model One", reasoning: true, reasoning_efforts: ["low", "medium"] },
    { model_id: "m2", model_name: "Model Two", reasoning: true },
  ];

  /** A sidecar whose default profile has `effort`; it keeps what a switch sets, as the real one does. */
  function sidecar(effort: string | null, profiles = true) {
    const stored = {
      id: 1,
      name: "P",
      kind: "builtin",
      provider_id: "p",
      base_url: null,
      model_id: "m1",
      reasoning_effort: effort,
      is_default: true,
      status: "ready",
    };
    const sent: unknown[] = [];
    const asked: string[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
      asked.push(url);
      if (url === "/api/coach/provider-profiles") return jsonResponse(200, { profiles: profiles ? [stored] : [] });
      if (url === "/api/coach/providers/catalog") return jsonResponse(200, { providers: profiles ? [{ provider_id: "p", models: MODELS }] : [] });
      if (url === "/api/coach/provider-profiles/model" && init.method === "POST") {
        const body = JSON.parse(String(init.body)) as { model_id: string; reasoning_effort?: string | null };
        sent.push(body);
        stored.model_id = body.model_id;
        if ("reasoning_effort" in body) stored.reasoning_effort = body.reasoning_effort ?? null;
        return jsonResponse(200, { model: { model_id: body.model_id } });
      }
      return jsonResponse(404, { detail: "not found" });
    });
    return { sent, asked };
  }

  /** Lets the stand-in's answers arrive until `ready` holds. */
  async function until(ready: () => boolean) {
    for (let i = 0; i < 50 && !ready(); i += 1) await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    expect(ready()).toBe(true);
  }

  async function openPicker() {
    const errors: string[] = [];
    const { container } = render(createElement(ModelEffortPicker, { onError: (text: string) => errors.push(text) }));
    const modelButton = () => container.querySelector<HTMLButtonElement>('button[title="Switch model (takes effect on the next reply)"]');
    const effortButton = () => container.querySelector<HTMLButtonElement>('button[aria-label="Reasoning effort"]');
    await until(() => modelButton() !== null);
    const choose = async (button: HTMLButtonElement, item: string) => {
      click(button);
      await until(() => container.querySelector('[role="menu"]') !== null);
      const items = Array.from(container.querySelectorAll<HTMLElement>('[role="menuitemradio"]'));
      click(items.find((el) => el.firstElementChild?.textContent === item) ?? null);
      await until(() => !button.disabled && container.querySelector('[role="menu"]') === null);
    };
    return { container, errors, modelButton, effortButton, choose };
  }

  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  // "Default" goes out as null, so the service drops the stored effort; choosing what is in use sends nothing.
  test.each([
    ["Low", "Default", [{ model_id: "m1", reasoning_effort: null }], "Default"],
    ["none", "Default", [], "Default"],
    ["Low", "Low", [], "Low"],
    ["none", "Medium", [{ model_id: "m1", reasoning_effort: "medium" }], "Medium"],
    // a stored effort the model does not offer shows as Default, and Default clears it
    ["High", "Default", [{ model_id: "m1", reasoning_effort: null }], "Default"],
  ])("effort %s, choosing %s sends %j and shows %s", async (stored, chosen, bodies, shown) => {
    const { sent } = sidecar(stored === "none" ? null : stored.toLowerCase());
    const { effortButton, choose, errors } = await openPicker();
    await choose(effortButton()!, chosen);
    expect(sent).toEqual(bodies.map((body) => ({ schema_version: "coach_provider_model_switch.v1", ...body })));
    expect(effortButton()!.firstElementChild!.textContent).toBe(shown);
    expect(errors).toEqual([]);
  });

  test("choosing the model in use sends nothing; another model goes out without an effort", async () => {
    const { sent } = sidecar("low");
    const { container, modelButton, choose } = await openPicker();
    click(modelButton());
    await until(() => modelButton()!.getAttribute("aria-expanded") === "true");
    click(container.querySelector('[role="menuitemradio"][aria-checked="true"]'));
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    expect(sent).toEqual([]);
    click(modelButton());
    await until(() => modelButton()!.getAttribute("aria-expanded") === "false");

    await choose(modelButton()!, "Model Two");
    expect(sent).toEqual([{ schema_version: "coach_provider_model_switch.v1", model_id: "m2" }]);
    await until(() => modelButton()!.firstElementChild!.textContent === "Model Two");
  });

  test("a new user with no provider profile sees no picker", async () => {
    const { asked } = sidecar(null, false);
    const { container } = render(createElement(ModelEffortPicker, { onError: () => {} }));
    await until(() => asked.length === 2);
    for (let i = 0; i < 5; i += 1) await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    expect(container.innerHTML).toBe("");
  });
});

describe("composer references", () => {
  const analyses = [
    { id: 3, status: "done", scenario: "Pasu", training_at: "2026-12-10T10:00:00Z" },
    { id: 9, status: "done", scenario: "  " },
    { id: 5, status: "running", scenario: "Air" },
    ...Array.from({ length: 9 }, (_, i) => ({ id: 20 + i, status: "done", scenario: `S${i}` })),
  ];

  test("analysis candidates (discussed, pending, eight newest done) come newest first, then scenario names once", () => {
    const list = buildReferenceCandidates({ discussedIds: [3, 77], pendingIds: [5], analyses, trainingItemNames: ["Tile Frenzy", " ", "S8"] });
    const tokens = list.map((c) => c.token);
    expect(tokens.slice(0, 11)).toEqual([
      "analysis:77",
      "analysis:28",
      "analysis:27",
      "analysis:26",
      "analysis:25",
      "analysis:24",
      "analysis:23",
      "analysis:22",
      "analysis:21",
      "analysis:5",
      "analysis:3",
    ]);
    expect(tokens).not.toContain("analysis:20");
    expect(list.find((c) => c.token === "analysis:77")!.label).toBe("Analysis #77");
    expect(list.find((c) => c.token === "analysis:3")!.label).toMatch(/^Pasu · /);
    expect(tokens.slice(11)).toEqual(["Tile Frenzy", "S8", "Pasu", "Air", "S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7"]);
    expect(list.at(-1)!.hint).toBe("Training scenario · Results and plans");
  });

  test.each([
    ["@", 1, ""],
    ["look @ana", 9, "ana"],
    ["mail@x", 6, null],
    ["@ana x", 6, null],
    ["@analysis:3", 11, "analysis:3"],
    ["@瞄准", 3, "瞄准"],
  ])("the query of %j at %i is %j", (text, caret, query) => expect(findMentionQuery(text, caret)).toBe(query));

  test("matching is case-insensitive on token or label and shows at most eight", () => {
    const list = buildReferenceCandidates({ discussedIds: [3], pendingIds: [], analyses, trainingItemNames: [] });
    expect(matchCandidates(list, "PASU").map((c) => c.token)).toEqual(["analysis:3", "Pasu"]);
    expect(matchCandidates(list, "")).toHaveLength(8);
  });

  test("picking an analysis removes the query and adds one chip; a scenario is written with a blank", () => {
    const analysis = { token: "analysis:3", label: "Pasu", hint: "" };
    expect(pickCandidate("see @pa now", 7, "pa", analysis)).toEqual({ text: "see  now", caret: 4, chip: { token: "analysis:3", label: "Pasu" } });
    expect(pickCandidate("hi", 2, null, analysis)).toEqual({ text: "hi", caret: 2, chip: { token: "analysis:3", label: "Pasu" } });
    expect(pickCandidate("try @ti", 7, "ti", { token: "Tile Frenzy", label: "Tile Frenzy", hint: "" })).toEqual({ text: "try Tile Frenzy ", caret: 16, chip: null });
    expect(addChip(addChip([], { token: "analysis:3", label: "Pasu" }), { token: "analysis:3", label: "Pasu" })).toHaveLength(1);
  });

  test("an intent fills the composer with a draft of at most 240 characters or a KovaaK item", () => {
    expect(intentText({ draft: "x".repeat(240) })).toBe("x".repeat(240));
    expect(intentText({ draft: "x".repeat(241) })).toBeNull();
    expect(intentText({ draft: " ", item_name: " Tile Frenzy " })).toBe('Please look first at how to practise the KovaaK item "Tile Frenzy".');
    expect(intentText({ item_name: "y".repeat(121) })).toBeNull();
    expect(intentText("draft")).toBeNull();
  });
});

describe("current training and discussed analyses", () => {
  const record = (answer: unknown) => currentTraining.parse(answer).record;
  const plan = (items: unknown[], over: Record<string, unknown> = {}) => ({
    schema_version: "current_training.v1",
    availability: "available",
    reason: "",
    items,
    ...over,
  });

  test.each([
    ["unreadable without a record", { record: null, unreadable: true }, "Training plan unreadable"],
    ["unavailable", { record: record(plan([], { availability: "unavailable", reason: "runtime_down" })), unreadable: false }, "Current training unavailable"],
    ["no plan", { record: record(plan([], { availability: "unavailable", reason: "no_current_plan" })), unreadable: false }, "No current training plan yet"],
    [
      "an active item",
      {
        record: record(
          plan([
            { display_name: "A", status: "planned" },
            { display_name: "B", status: "active" },
          ]),
        ),
        unreadable: true,
      },
      "B",
    ],
    ["an unnamed item", { record: record(plan([{ status: "planned" }])), unreadable: false }, "Unnamed item"],
    ["an empty plan", { record: record(plan([])), unreadable: false }, "Training plan"],
    ["nothing read yet", { record: null, unreadable: false }, null],
  ])("chip text for %s", (_name, state, expected) => expect(chipText(state, t)).toBe(expected));

  test("another schema version is unreadable with no plan; a failed refresh keeps the last plan", () => {
    expect(trainingState(currentTraining.parse({ schema_version: "current_training.v2", items: [] }), false)).toEqual({ record: null, unreadable: true });
    const kept = trainingState(currentTraining.parse(plan([{ display_name: "A", status: "active" }])), true);
    expect(chipText(kept, t)).toBe("A");
    expect(trainingState(null, false)).toEqual({ record: null, unreadable: false });
  });

  test("the current item is the active one, else the first", () => {
    expect(currentItem(record(plan([{ display_name: "A", status: "planned" }])))!.display_name).toBe("A");
  });

  test("a discussed analysis is labelled by scenario and run", () => {
    expect(analysisChipLabel(4, "Pasu", 12)).toBe("Pasu · run 12");
    expect(analysisChipLabel(4, " ", null)).toBe("Analysis #4");
  });
});
