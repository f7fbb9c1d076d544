// In the composer's corner: the model of the default provider profile and, for models that reason, the
// reasoning effort of the next reply.
import { useCallback, useEffect, useRef, useState } from "react";
import { getProviderCatalog, listProviderProfiles, listStoredCustomProviderModels, switchProviderModel } from "../../services/api";
import { useT, type TextKey } from "../../services/i18n";
import "./discussion.css";
import { useDismiss } from "./useDismiss";
import { isCustomProviderKind } from "../../services/providerProfiles";
import type { CatalogModel as CatalogModelAnswer, ProviderProfile } from "../../services/responses";

type Json = Record<string, unknown>;

export interface PickerProfile {
  id: number;
  kind: string;
  provider_id: string;
  name: string;
  base_url: string;
  model_id: string;
  reasoning_effort?: string | null;
  is_default: boolean;
}
export type CatalogModel = Pick<CatalogModelAnswer, "model_id"> & Partial<Pick<CatalogModelAnswer, "model_name" | "reasoning" | "reasoning_efforts">>;
export interface Catalog {
  providers: Array<{ provider_id: string; models: CatalogModel[] }>;
}

export const EFFORTS = ["", "off", "minimal", "low", "medium", "high"] as const;
const EFFORT_KEYS: Record<string, TextKey> = {
  "": "coach.effort.default",
  off: "coach.effort.off",
  minimal: "coach.effort.minimal",
  low: "coach.effort.low",
  medium: "coach.effort.medium",
  high: "coach.effort.high",
};

function asProfile(raw: ProviderProfile): PickerProfile {
  return {
    id: raw.id,
    kind: raw.kind ?? "",
    provider_id: raw.provider_id ?? "",
    name: raw.name ?? "",
    base_url: raw.base_url ?? "",
    model_id: raw.model_id ?? "",
    reasoning_effort: raw.reasoning_effort ?? null,
    is_default: raw.is_default,
  };
}

/** The profile in use and the catalog to offer, read afresh; throws when either cannot be read. */
export async function loadPickerState(): Promise<{ profile: PickerProfile | null; catalog: Catalog | null }> {
  const [profiles, rawCatalog] = await Promise.all([listProviderProfiles(), getProviderCatalog()]);
  const list = profiles.profiles.map(asProfile);
  const profile = list.find((p) => p.is_default) ?? list[0] ?? null;
  if (profile && isCustomProviderKind(profile.kind)) {
    try {
      const stored = await listStoredCustomProviderModels(profile.id);
      return { profile, catalog: { providers: [{ provider_id: profile.provider_id, models: stored.models }] } };
    } catch {
      return { profile, catalog: null };
    }
  }
  return { profile, catalog: { providers: rawCatalog.providers } };
}

export function offeredModels(profile: PickerProfile | null, catalog: Catalog | null): CatalogModel[] {
  if (!profile || !catalog) return [];
  return catalog.providers.find((p) => p.provider_id === profile.provider_id)?.models ?? [];
}

export function pickerVisible(profile: PickerProfile | null, models: readonly CatalogModel[]): boolean {
  if (!profile) return false;
  return models.length >= (profile.kind === "builtin" ? 2 : 1);
}

export function effortsFor(model: CatalogModel | undefined): string[] {
  return EFFORTS.filter((e) => e === "" || !model?.reasoning_efforts || model.reasoning_efforts.includes(e));
}

/** The effort a reply gets from `model`: one the model does not offer falls back to the default. */
export function effectiveEffort(stored: string | null | undefined, model: CatalogModel | undefined): string {
  const effort = stored ?? "";
  return effortsFor(model).includes(effort) ? effort : "";
}

const modelLabel = (m: CatalogModel) => (m.model_name && m.model_name.trim() ? m.model_name : m.model_id);

function errorText(error: unknown): string | null {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() ? message : null;
}

export function ModelEffortPicker({ onError }: { onError: (text: string) => void }) {
  const t = useT();
  const [profile, setProfile] = useState<PickerProfile | null>(null);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [open, setOpen] = useState<"model" | "effort" | null>(null);
  const [busy, setBusy] = useState(false);
  const modelWrap = useRef<HTMLDivElement>(null);
  const effortWrap = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    loadPickerState().then(
      (s) => live && (setProfile(s.profile), setCatalog(s.catalog)),
      () => live && (setProfile(null), setCatalog(null)),
    );
    return () => {
      live = false;
    };
  }, []);

  const toggle = useCallback(
    async (which: "model" | "effort") => {
      if (open === which) {
        setOpen(null);
        return;
      }
      try {
        const s = await loadPickerState();
        setProfile(s.profile);
        setCatalog(s.catalog);
        setOpen(which);
      } catch {
        // the menu stays closed
      }
    },
    [open],
  );

  const closeMenu = useCallback(() => setOpen(null), []);
  useDismiss(open !== null, open === "effort" ? effortWrap : modelWrap, closeMenu);

  const models = offeredModels(profile, catalog);
  if (!profile || !pickerVisible(profile, models)) return null;
  const current = models.find((m) => m.model_id === profile.model_id);
  const currentLabel = current ? modelLabel(current) : profile.model_id;
  const effort = effectiveEffort(profile.reasoning_effort, current);
  const effortLabel = t(EFFORT_KEYS[effort] ?? "coach.effort.default");

  const chooseModel = async (id: string) => {
    if (busy || id === profile.model_id) return;
    setBusy(true);
    try {
      const answer = await switchProviderModel(id);
      setProfile((p) => (p ? { ...p, model_id: answer.model?.model_id ?? id } : p));
      setOpen(null);
      // The service may have changed the effort with the model: show what it kept.
      loadPickerState().then(
        (s) => (setProfile(s.profile), setCatalog(s.catalog)),
        () => {},
      );
    } catch (error) {
      onError(errorText(error) ?? t("coach.model.switchFailed"));
    } finally {
      setBusy(false);
    }
  };

  const chooseEffort = async (value: string) => {
    if (busy) return;
    const next = value === "" ? null : value;
    if (next === (profile.reasoning_effort ?? null)) {
      setOpen(null);
      return;
    }
    setBusy(true);
    try {
      await switchProviderModel(profile.model_id, next);
      setProfile((p) => (p ? { ...p, reasoning_effort: next } : p));
      setOpen(null);
    } catch (error) {
      onError(errorText(error) ?? t("coach.model.effortFailed"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mzd-picker">
      <div className="mzd-picker__wrap" ref={modelWrap}>
        <button
          type="button"
          className="mzd-picker__button"
          title={t("coach.model.switchTitle")}
          aria-haspopup="menu"
          aria-expanded={open === "model"}
          disabled={busy}
          onClick={() => toggle("model")}
        >
          <span className="mzd-picker__label">{currentLabel}</span>
          <span className="mzd-picker__caret" aria-hidden="true">
            ▾
          </span>
        </button>
        {open === "model" && (
          <div className="mzd-menu" role="menu" aria-label={t("coach.model.menuLabel")}>
            {models.map((m) => (
              <button
                key={m.model_id}
                type="button"
                role="menuitemradio"
                aria-checked={m.model_id === profile.model_id}
                className="mzd-menu__item"
                onClick={() => chooseModel(m.model_id)}
              >
                <span>{modelLabel(m)}</span>
                {m.model_id === profile.model_id && (
                  <span className="mzd-menu__check" aria-hidden="true">
                    ✓
                  </span>
                )}
              </button>
            ))}
          </div>
        )}
      </div>
      {current?.reasoning === true && (
        <div className="mzd-picker__wrap" ref={effortWrap}>
          <button
            type="button"
            className="mzd-picker__button"
            aria-label={t("coach.model.effortLabel")}
            title={t("coach.model.effortTitle", { label: effortLabel })}
            aria-haspopup="menu"
            aria-expanded={open === "effort"}
            disabled={busy}
            onClick={() => toggle("effort")}
          >
            <span className="mzd-picker__label">{effortLabel}</span>
            <span className="mzd-picker__spark" aria-hidden="true">
              ✦
            </span>
            <span className="mzd-picker__caret" aria-hidden="true">
              ▾
            </span>
          </button>
          {open === "effort" && (
            <div className="mzd-menu" role="menu" aria-label={t("coach.model.effortMenuLabel")}>
              {effortsFor(current).map((e) => (
                <button
                  key={e || "default"}
                  type="button"
                  role="menuitemradio"
                  aria-checked={e === effort}
                  className="mzd-menu__item"
                  onClick={() => chooseEffort(e)}
                >
                  <span>{t(EFFORT_KEYS[e])}</span>
                  {e === effort && (
                    <span className="mzd-menu__check" aria-hidden="true">
                      ✓
                    </span>
                  )}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
