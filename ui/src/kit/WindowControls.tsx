import { closeWindow, minimizeWindow, toggleMaximizeWindow } from "../platform/bridge";
import { useT } from "../services/i18n";

export function WindowControls() {
  const t = useT();
  const buttons = [
    { key: "common.window.minimize", glyph: "-", act: minimizeWindow, name: "minimize" },
    { key: "common.window.toggleMaximize", glyph: "□", act: toggleMaximizeWindow, name: "maximize" },
    { key: "common.window.close", glyph: "×", act: closeWindow, name: "close" },
  ] as const;
  return (
    <div className="task3-window-controls" role="group" aria-label={t("common.window.controlsAria")} onMouseDown={(e) => e.stopPropagation()}>
      {buttons.map((b) => (
        <button key={b.name} type="button" className="task3-window-control" data-control={b.name} aria-label={t(b.key)} title={t(b.key)} onClick={b.act}>
          {b.glyph}
        </button>
      ))}
    </div>
  );
}
