import { StrictMode } from "react";
import { hydrateRoot } from "react-dom/client";
import { App, loadWorkspace } from "./App";
import { installFrontendLogHooks } from "./services/frontendLog";
import "./styles/tokens.css";
import "./styles/app.css";
import "./styles/workspace.css";

installFrontendLogHooks();

const root = document.getElementById("root");
if (root) {
  hydrateRoot(
    root,
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // Fetch the workspace while the start screen shows.
  void loadWorkspace();
}
