import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { applyTheme, normalizePreference, type ResolvedTheme, type ThemePreference } from "./tokens";
import { readLocal, writeLocal } from "../platform/storage";
import { THEME_STORAGE_KEY } from "../platform/names";

interface ThemeValue {
  preference: ThemePreference;
  resolvedTheme: ResolvedTheme;
  setPreference: (value: unknown) => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);
const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemTheme(): ResolvedTheme {
  try {
    return window.matchMedia(DARK_QUERY).matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

function resolve(preference: ThemePreference): ResolvedTheme {
  return preference === "system" ? systemTheme() : preference;
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [preference, setPreferenceState] = useState<ThemePreference>("system");
  const [resolvedTheme, setResolvedTheme] = useState<ResolvedTheme>("light");

  useEffect(() => {
    const stored = normalizePreference(readLocal(THEME_STORAGE_KEY));
    const theme = resolve(stored);
    setPreferenceState(stored);
    setResolvedTheme(theme);
    applyTheme(theme);
  }, []);

  useEffect(() => {
    let media: MediaQueryList;
    try {
      media = window.matchMedia(DARK_QUERY);
    } catch {
      return;
    }
    const follow = () => {
      if (normalizePreference(readLocal(THEME_STORAGE_KEY)) !== "system") return;
      const theme: ResolvedTheme = media.matches ? "dark" : "light";
      setResolvedTheme(theme);
      applyTheme(theme);
    };
    media.addEventListener("change", follow);
    return () => media.removeEventListener("change", follow);
  }, []);

  const setPreference = useCallback((value: unknown) => {
    const next = normalizePreference(value);
    writeLocal(THEME_STORAGE_KEY, next);
    const theme = resolve(next);
    setPreferenceState(next);
    setResolvedTheme(theme);
    applyTheme(theme);
  }, []);

  const value = useMemo(() => ({ preference, resolvedTheme, setPreference }), [preference, resolvedTheme, setPreference]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used inside ThemeProvider");
  return value;
}
