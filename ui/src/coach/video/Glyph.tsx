// The bar's glyphs (⏮ ▶ ⏸ ⏭ 🔇 🔉 🔊 ⛶) drawn as shapes: not every system font has them.
const GLYPHS: Record<string, string[]> = {
  stepBack: ["M4 3v10", "M13 3 6 8l7 5z"],
  play: ["M5 3l9 5-9 5z"],
  pause: ["M5 3v10", "M11 3v10"],
  stepForward: ["M12 3v10", "M3 3l7 5-7 5z"],
  muted: ["M2 6h3l4-3v10l-4-3H2z", "M11 6l4 4", "M15 6l-4 4"],
  low: ["M2 6h3l4-3v10l-4-3H2z", "M11.5 6.5a2.5 2.5 0 0 1 0 3"],
  high: ["M2 6h3l4-3v10l-4-3H2z", "M11.5 6.5a2.5 2.5 0 0 1 0 3", "M13 4.5a5 5 0 0 1 0 7"],
  fullscreen: ["M2 6V2h4", "M10 2h4v4", "M14 10v4h-4", "M6 14H2v-4"],
};

export function Glyph({ name }: { name: keyof typeof GLYPHS }) {
  const filled = name === "play" || name === "stepBack" || name === "stepForward";
  return (
    <svg viewBox="0 0 16 16" width={14} height={14} aria-hidden="true" focusable="false" className="mzv-glyph" data-glyph={name}>
      {GLYPHS[name].map((d, i) => (
        <path
          key={d}
          d={d}
          fill={filled && i === GLYPHS[name].length - 1 ? "currentColor" : "none"}
          stroke="currentColor"
          strokeWidth={1.6}
          strokeLinejoin="round"
          strokeLinecap="round"
        />
      ))}
    </svg>
  );
}
