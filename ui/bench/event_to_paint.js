// Installed in the page by the history figures (Chromium and the real window alike).
// __mzEventToPaint(type) resolves with the milliseconds from the next `type` event reaching the document
// to the end of the frame painted after it: React renders within the event, the frame lays out and paints
// after requestAnimationFrame, and a message posted from there runs once that frame is done.
window.__mzEventToPaint = (type) =>
  new Promise((resolve) => {
    document.addEventListener(
      type,
      () => {
        const start = performance.now();
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now() - start);
          channel.port2.postMessage(0);
        });
      },
      { capture: true, once: true },
    );
  });
