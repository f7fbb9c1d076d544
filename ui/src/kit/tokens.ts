import { THEME_STORAGE_KEY } from "../platform/names";

export type ResolvedTheme = "light" | "dark";
export type ThemePreference = ResolvedTheme | "system";

export const THEME_SCRIPT_ID = "mirelo-zandit-theme-script";

// token: [light, dark]
const PALETTE: ReadonlyArray<readonly [string, string, string]> = [
  ["background", "#f7f5f0", "#141413"],
  ["on-background", "#24211d", "#eae8e3"],
  ["surface", "#fffdf8", "#1c1c1a"],
  ["surface-dim", "#ebe7df", "#181816"],
  ["surface-bright", "#ffffff", "#2a2a27"],
  ["surface-variant", "#e8e1d7", "#33332f"],
  ["surface-container-lowest", "#ffffff", "#181816"],
  ["surface-container-low", "#f1ede6", "#181816"],
  ["surface-container", "#ebe6de", "#222220"],
  ["surface-container-high", "#e4ded5", "#2a2a27"],
  ["surface-container-highest", "#dcd5cb", "#33332f"],
  ["on-surface", "#24211d", "#eae8e3"],
  ["on-surface-variant", "#625c54", "#9e9a92"],
  ["primary", "#c83d00", "#ff8a5c"],
  ["on-primary", "#ffffff", "#1f0a00"],
  ["primary-container", "#ffe1d5", "#4a220f"],
  ["on-primary-container", "#4a1300", "#ffd9c7"],
  ["primary-fixed", "#ffdbd0", "#ffdbd0"],
  ["primary-fixed-dim", "#ffb59d", "#ffb59d"],
  ["on-primary-fixed", "#390b00", "#390b00"],
  ["on-primary-fixed-variant", "#832600", "#832600"],
  ["surface-tint", "#c83d00", "#ff8a5c"],
  ["secondary", "#5f625c", "#c7c7c2"],
  ["on-secondary", "#ffffff", "#30312e"],
  ["secondary-container", "#e3e3dd", "#494946"],
  ["on-secondary-container", "#2c2f2a", "#e3e2dd"],
  ["secondary-fixed", "#e3e2dd", "#e3e2dd"],
  ["secondary-fixed-dim", "#c7c7c2", "#c7c7c2"],
  ["on-secondary-fixed", "#1b1c19", "#1b1c19"],
  ["on-secondary-fixed-variant", "#464744", "#464744"],
  ["tertiary", "#005fae", "#8ab4f2"],
  ["on-tertiary", "#ffffff", "#003061"],
  ["tertiary-container", "#d7e7ff", "#1c3a5c"],
  ["on-tertiary-container", "#003461", "#d2e4ff"],
  ["tertiary-fixed", "#d5e3ff", "#d5e3ff"],
  ["tertiary-fixed-dim", "#a8c8ff", "#a8c8ff"],
  ["on-tertiary-fixed", "#001b3c", "#001b3c"],
  ["on-tertiary-fixed-variant", "#004689", "#004689"],
  ["error", "#ba1a1a", "#ff9aa2"],
  ["on-error", "#ffffff", "#690005"],
  ["error-container", "#ffdad6", "#5c1a20"],
  ["on-error-container", "#410002", "#ffdce0"],
  ["outline", "#7b746b", "#6b6660"],
  ["outline-variant", "#cec6bc", "#3a3833"],
  ["event-kill", "#16875b", "#4fdca0"],
  ["event-miss", "#c53442", "#ff8792"],
  ["event-corrective", "#1769c2", "#85c2ff"],
  ["event-peak", "#c83d00", "#ff8a5c"],
  ["inverse-surface", "#312b25", "#e9e4dd"],
  ["inverse-on-surface", "#f9eee8", "#3e2c26"],
  ["inverse-primary", "#ffb59d", "#ac3400"],
  ["ring-color", "#c83d00", "#ff8a5c"],
];

export const PALETTES: Readonly<Record<ResolvedTheme, Readonly<Record<string, string>>>> = {
  light: Object.fromEntries(PALETTE.map(([k, l]) => [k, l])),
  dark: Object.fromEntries(PALETTE.map(([k, , d]) => [k, d])),
};

export function normalizePreference(value: unknown): ThemePreference {
  return value === "light" || value === "dark" ? value : "system";
}

export function applyTheme(theme: ResolvedTheme): void {
  const root = document.documentElement;
  root.setAttribute("data-theme", theme);
  for (const [name, value] of Object.entries(PALETTES[theme])) root.style.setProperty(`--${name}`, value);
}

/** Source of the inline head script that paints the stored theme before the first frame. */
export function themeScriptSource(): string {
  return (
    "(function(){try{var p=" +
    JSON.stringify(PALETTES) +
    ";var s=null;try{s=localStorage.getItem(" +
    JSON.stringify(THEME_STORAGE_KEY) +
    ")}catch(e){}if(s!=='light'&&s!=='dark'){s=window.matchMedia('(prefers-color-scheme: dark)').matches?'dark':'light'}" +
    "var r=document.documentElement;r.setAttribute('data-theme',s);var t=p[s];for(var k in t){r.style.setProperty('--'+k,t[k])}" +
    "}catch(e){document.documentElement.setAttribute('data-theme','light')}})();"
  );
}
