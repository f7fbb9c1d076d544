// Server entry used only at build time: renders the start screen that every exported page carries.
import { renderToString } from "react-dom/server";
import { App } from "./App";
import { themeScriptSource, THEME_SCRIPT_ID } from "./kit/tokens";
import { startScriptSource } from "./shell/startScript";
import { DICTIONARIES, DEFAULT_LOCALE } from "./services/i18n";

export function renderPage(url: string): string {
  return renderToString(<App url={url} />);
}

export const themeScript = { id: THEME_SCRIPT_ID, source: themeScriptSource() };
/** The inline script that ends every page and starts the bundle `entry` (its path from the origin). */
export const startScript = (entry: string) => startScriptSource(entry);
export const pageDescription = DICTIONARIES[DEFAULT_LOCALE]["app.meta.description"];
