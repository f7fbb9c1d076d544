// Quoting a passage of a reply: a small toolbar over a selection inside one finished coach reply.
import { useCallback, useEffect, useState, type RefObject } from "react";
import { useT } from "../services/i18n";
import { Button } from "../kit/index";
import { normaliseQuote, quoteFits } from "./conversation/message";

interface Placement {
  text: string;
  left: number;
  top: number;
  below: boolean;
}

const EDGE = 84;
const TOP_ROOM = 64;

function replyArticle(node: Node | null): Element | null {
  const el = node && (node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement);
  return el?.closest('article[data-role="assistant"]') ?? null;
}

/** Where the toolbar goes for a selection in a section, or null when the selection can't be quoted. */
export function placeToolbar(selection: Selection | null, section: HTMLElement): Placement | null {
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const text = selection.toString();
  if (text.trim() === "") return null;
  const a = replyArticle(selection.anchorNode);
  if (!a || a !== replyArticle(selection.focusNode) || a.getAttribute("data-streaming") === "true" || !section.contains(a)) return null;
  const range = selection.getRangeAt(0);
  const rect = Array.from(range.getClientRects()).find((r) => r.width > 0 || r.height > 0) ?? range.getBoundingClientRect();
  const box = section.getBoundingClientRect();
  const centre = rect.left + rect.width / 2;
  const min = Math.min(EDGE, box.width / 2);
  const max = Math.max(box.width - EDGE, EDGE);
  return { text, left: Math.min(Math.max(centre - box.left, min), max), top: rect.top - box.top, below: rect.top < TOP_ROOM };
}

export function useSelectionQuote(
  section: RefObject<HTMLElement | null>,
  panel: RefObject<HTMLElement | null>,
  onQuote: (text: string) => void,
  onTooLong: (text: string) => void,
) {
  const [toolbar, setToolbar] = useState<Placement | null>(null);
  const hide = useCallback(() => setToolbar(null), []);
  const onMouseUp = useCallback(() => {
    const el = section.current;
    setToolbar(el ? placeToolbar(window.getSelection(), el) : null);
  }, [section]);
  useEffect(() => {
    if (!toolbar) return;
    const onSelection = () => {
      if (window.getSelection()?.isCollapsed !== false) setToolbar(null);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && !e.isComposing && setToolbar(null);
    const onDown = (e: MouseEvent) => {
      if (!(e.target as Element | null)?.closest?.(".task6-selection-toolbar")) setToolbar(null);
    };
    const scroller = panel.current;
    document.addEventListener("selectionchange", onSelection);
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    scroller?.addEventListener("scroll", hide);
    return () => {
      document.removeEventListener("selectionchange", onSelection);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
      scroller?.removeEventListener("scroll", hide);
    };
  }, [toolbar, panel, hide]);
  const quote = useCallback(() => {
    const text = toolbar ? normaliseQuote(toolbar.text) : "";
    setToolbar(null);
    window.getSelection()?.removeAllRanges();
    if (text === "") return;
    if (quoteFits(text)) onQuote(text);
    else onTooLong(text);
  }, [toolbar, onQuote, onTooLong]);
  return { toolbar, onMouseUp, quote };
}

export function SelectionToolbar({ toolbar, onQuote }: { toolbar: Placement; onQuote: () => void }) {
  const t = useT();
  return (
    <div
      className="task6-selection-toolbar"
      role="toolbar"
      aria-label={t("coach.selection.toolbarLabel")}
      data-below={toolbar.below ? "true" : undefined}
      style={{ left: toolbar.left, top: toolbar.top }}
      onMouseDown={(e) => e.preventDefault()}
    >
      <Button size="compact" variant="secondary" onClick={onQuote}>
        {t("coach.selection.quote")}
      </Button>
    </div>
  );
}
