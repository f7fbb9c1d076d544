// The page's first script, inline at the end of every exported page, after the pre-rendered start screen.
// The start screen can paint as soon as the page is parsed, but compiling and running the app's bundle
// holds the page for a few hundred milliseconds, and nothing is painted meanwhile. So the bundle starts
// once the start screen has been painted. Inside the shell, where the window stays hidden until the UI
// shows it, the page shows the window first.

/** Starts the bundle anyway when no paint comes (a page that stays hidden gets none). */
export const START_FALLBACK_MS = 1000;

declare global {
  interface Window {
    /** The shell's answer to this page's showing of the window (see revealShellWindow). */
    __MZ_REVEAL__?: Promise<boolean>;
  }
}

/**
 * Inside the shell: gives the frameless window its rounded look, then shows and focuses it, once per page.
 * The start script asks first; the start-up gate asks again, which shows the window of a page started
 * without the script (dev server, tests) and changes nothing after the script. Resolves to whether the
 * window was shown; after a refusal the next call asks again (the shell's watchdog still shows it after
 * 5 s). Returns null outside the shell.
 * NB: inlined into the start script from its source text, so it reaches nothing outside its own body.
 */
export function revealShellWindow(): Promise<boolean> | null {
  const ipc = window.__MZ_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") return null;
  if (window.__MZ_REVEAL__) return window.__MZ_REVEAL__;
  document.documentElement.classList.add("mz-window-rounded");
  const shown = ipc.invoke("plugin:window|show", { label: "main" }).then(
    () => {
      ipc.invoke("plugin:window|set_focus", { label: "main" }).catch(() => {});
      return true;
    },
    () => {
      window.__MZ_REVEAL__ = undefined;
      return false;
    },
  );
  window.__MZ_REVEAL__ = shown;
  return shown;
}

// Runs as an inline script, from its source text: it must not reach anything outside its own body and
// the functions it is given.
export function startPage(entry: string, fallbackMs: number, reveal: typeof revealShellWindow): void {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    const script = document.createElement("script");
    script.type = "module";
    script.src = entry;
    document.head.appendChild(script);
  };
  setTimeout(start, fallbackMs);
  // The paint report is not a timer, so it comes also while a test holds the page's clock.
  const paintReported = typeof PerformanceObserver === "function" && (PerformanceObserver.supportedEntryTypes ?? []).includes("paint");
  if (paintReported) new PerformanceObserver(start).observe({ type: "paint", buffered: true });
  // Without paint reports: the task after the next frame, which comes once the frame has been drawn.
  const afterNextFrame = () => {
    if (!paintReported) requestAnimationFrame(() => setTimeout(start, 0));
  };
  const shown = reveal();
  if (!shown) afterNextFrame();
  else shown.then((ok) => (ok ? afterNextFrame() : start()));
}

export function startScriptSource(entry: string): string {
  return `(${startPage.toString()})(${JSON.stringify(entry)},${START_FALLBACK_MS},${revealShellWindow.toString()});`;
}
