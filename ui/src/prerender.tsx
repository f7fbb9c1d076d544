// Server entry used only at build time: renders the start screen that every exported page carries.
import { renderToString } from "react-dom/server";
import { App } from "./App";
import { themeScriptSource, THEME_SCRIPT_ID } from "./kit/tokens";
import { DICTIONARIES, DEFAULT_LOCALE } from "./services/i18n";

export function renderPage(url: string): string {
  return renderToString(<App url={url} />);
}

export const themeScript = { id: THEME_SCRIPT_ID, source: themeScriptSource() };
export const pageDescription = DICTIONARIES[DEFAULT_LOCALE]["app.meta.description"];
