// The page's first script, inline at the end of every exported page, after the pre-rendered start screen.
// The start screen can paint as soon as the page is parsed, but compiling and running the app's bundle
// holds the page for a few hundred milliseconds, and nothing is painted meanwhile. So the bundle starts
// once the start screen has been painted. Inside the shell, where the window stays hidden until the UI
// shows it, the page shows the window first.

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
  setTimeout(start, fallbackMs);
  // The paint report is not a timer, so it comes also while a test holds the page's clock.
  const paintReported = typeof PerformanceObserver === "function" && (PerformanceObserver.supportedEntryTypes ?? []).includes("paint");
  if (paintReported) new PerformanceObserver(start).observe({ type: "paint", buffered: true });
  // Without paint reports: the task after the next frame, which comes once the frame has been drawn.
  const afterNextFrame = () => {
    if (!paintReported) requestAnimationFrame(() => setTimeout(start, 0));
  };
  const ipc = window.__MZ_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") {
    afterNextFrame();
    return;
  }
  // What the start-up gate does on mount, done before the bundle runs; the gate's own calls then change nothing.
  document.documentElement.classList.add("mz-window-rounded");
  ipc
    .invoke("plugin:window|show", { label: "main" })
    .then(() => {
      afterNextFrame();
      return ipc.invoke("plugin:window|set_focus", { label: "main" });
    })
    .catch(start);
}

export function startScriptSource(entry: string): string {
  return `(${startPage.toString()})(${JSON.stringify(entry)},${START_FALLBACK_MS});`;
}
