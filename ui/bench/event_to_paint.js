// Installed in the page by the history figures (Chromium and the real window alike).
// __mzEventToPaint(type) resolves with the milliseconds from the next `type` event reaching the document
// to the end of the frame painted after it: React renders within the event, the frame lays out and paints
// after requestAnimationFrame, and a message posted from there runs once that frame is done.
// __mzEventToChange(type, selector) resolves, for the same event, once the frame is painted in which the
// text of the elements at `selector` differs from what it was at the event: work the page defers past the
// event's own frame (a list filtered in a transition) is counted in full.
const afterFrame = (then) =>
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = then;
    channel.port2.postMessage(0);
  });

window.__mzEventToPaint = (type) =>
  new Promise((resolve) => {
    document.addEventListener(
      type,
      () => {
        const start = performance.now();
        afterFrame(() => resolve(performance.now() - start));
      },
      { capture: true, once: true },
    );
  });

window.__mzEventToChange = (type, selector) =>
  new Promise((resolve) => {
    const text = () => Array.from(document.querySelectorAll(selector), (e) => e.textContent).join("\n");
    document.addEventListener(
      type,
      () => {
        const start = performance.now();
        const before = text();
        const observer = new MutationObserver(() => {
          if (text() === before) return;
          observer.disconnect();
          afterFrame(() => resolve(performance.now() - start));
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      },
      { capture: true, once: true },
    );
  });
