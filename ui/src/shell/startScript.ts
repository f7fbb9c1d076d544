// The page's first script, inline at the end of every exported page, after the pre-rendered start screen.
// Inside the shell the window stays hidden until the UI shows it. The start screen can paint as soon as
// the page is parsed, but compiling and running the app's bundle holds the web process for a few hundred
// milliseconds, and a window shown meanwhile stays blank until the bundle is done. So the page shows the
// window first and starts the bundle once the start screen has been painted. In a browser the bundle
// starts at once.

/** Starts the bundle anyway when no paint comes (a page that stays hidden gets none). */
export const START_FALLBACK_MS = 1000;

// Runs as an inline script, from its source text: it must not reach anything outside its own body.
export function startPage(entry: string, fallbackMs: number): void {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    const script = document.createElement("script");
    script.type = "module";
    script.src = entry;
    document.head.appendChild(script);
  };
  const ipc = window.__MZ_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") {
    start();
    return;
  }
  // The paint report is not a timer, so it comes also while a test holds the page's clock.
  const paintReported = typeof PerformanceObserver === "function" && (PerformanceObserver.supportedEntryTypes ?? []).includes("paint");
  if (paintReported) new PerformanceObserver(start).observe({ type: "paint", buffered: true });
  // What the start-up gate does on mount, done before the bundle runs; the gate's own calls then change nothing.
  document.documentElement.classList.add("mz-window-rounded");
  ipc
    .invoke("plugin:window|show", { label: "main" })
    .then(() => {
      if (!paintReported) requestAnimationFrame(() => setTimeout(start, 0));
      return ipc.invoke("plugin:window|set_focus", { label: "main" });
    })
    .catch(start);
  setTimeout(start, fallbackMs);
}

export function startScriptSource(entry: string): string {
  return `(${startPage.toString()})(${JSON.stringify(entry)},${START_FALLBACK_MS});`;
}
