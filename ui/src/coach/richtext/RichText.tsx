// Draws the coach's restricted rich text. Every piece goes in as a text node; links are checked again
// before anything leaves the page.
import { Fragment, useMemo, type MouseEvent, type ReactNode } from "react";
import { isDesktopRuntime, openExternalUrl } from "../../platform/bridge";
import { logFrontendError } from "../../services/frontendLog";
import { isAllowedLink, parseBlocks, splitTimeChips, type Block, type Inline, type TimeChip } from "./parse";

export interface RichTextProps {
  text: string;
  analysisRef?: string | null;
  onOpenVideo?: (analysisRef: string, timeMs: number) => void;
  /** Appended after the last inline content (e.g. the streaming cursor). */
  tail?: ReactNode;
}

interface Ctx {
  analysisRef?: string | null;
  onOpenVideo?: (analysisRef: string, timeMs: number) => void;
}

/** Opens an allowed link through the desktop opener; anything else never leaves the page. */
export function openAllowedLink(url: string): void {
  if (!isAllowedLink(url)) return;
  openExternalUrl(url).catch((error: unknown) => logFrontendError("coach-link", error instanceof Error ? error.message : String(error)));
}

function onLinkClick(event: MouseEvent<HTMLAnchorElement>, url: string) {
  if (!isDesktopRuntime()) return;
  event.preventDefault();
  openAllowedLink(url);
}

function Chip({ chip, ctx }: { chip: TimeChip; ctx: Ctx }) {
  const { analysisRef, onOpenVideo } = ctx;
  if (analysisRef && onOpenVideo) {
    const at = chip.kind === "point" ? chip.timeMs : chip.startMs;
    return (
      <button type="button" className="task6-time-link" title={chip.raw} onClick={() => onOpenVideo(analysisRef, at)}>
        {chip.label}
      </button>
    );
  }
  return <span className="task6-time-link task6-time-link--static">{chip.label}</span>;
}

function Text({ text, ctx }: { text: string; ctx: Ctx }) {
  const parts = splitTimeChips(text);
  return <>{parts.map((p, i) => (typeof p === "string" ? <Fragment key={i}>{p}</Fragment> : <Chip key={i} chip={p} ctx={ctx} />))}</>;
}

function Segments({ segments, ctx }: { segments: Inline[]; ctx: Ctx }) {
  return (
    <>
      {segments.map((s, i) => {
        if (s.link && isAllowedLink(s.link)) {
          const url = s.link;
          return (
            <a key={i} className="task7-link" href={url} target="_blank" rel="noopener noreferrer" onClick={(e) => onLinkClick(e, url)}>
              {s.text}
            </a>
          );
        }
        if (s.bold) {
          return (
            <strong key={i} className="task7-rich-bold">
              <Text text={s.text} ctx={ctx} />
            </strong>
          );
        }
        return <Text key={i} text={s.text} ctx={ctx} />;
      })}
    </>
  );
}

function Blocks({ blocks, ctx, tail }: { blocks: Block[]; ctx: Ctx; tail?: ReactNode }) {
  return (
    <>
      {blocks.map((b, i) => (
        <BlockView key={i} block={b} ctx={ctx} tail={i === blocks.length - 1 ? tail : undefined} />
      ))}
    </>
  );
}

function BlockView({ block, ctx, tail }: { block: Block; ctx: Ctx; tail?: ReactNode }) {
  switch (block.kind) {
    case "paragraph":
      return (
        <p dir="auto">
          <Segments segments={block.segments} ctx={ctx} />
          {tail}
        </p>
      );
    case "list": {
      const items = block.items.map((item, i) => {
        const last = i === block.items.length - 1;
        const childTail = last && item.children.length > 0 ? tail : undefined;
        return (
          <li key={i}>
            <Segments segments={item.segments} ctx={ctx} />
            {last && item.children.length === 0 ? tail : null}
            {item.children.length > 0 && <Blocks blocks={item.children} ctx={ctx} tail={childTail} />}
          </li>
        );
      });
      return block.ordered ? <ol dir="auto">{items}</ol> : <ul dir="auto">{items}</ul>;
    }
    case "blockquote":
      return (
        <blockquote className="task7-rich-quote" dir="auto">
          <Blocks blocks={block.children} ctx={ctx} />
        </blockquote>
      );
    case "table":
      return (
        <div className="task7-rich-table-scroll">
          <table>
            {block.header.length > 0 && (
              <thead>
                <tr>
                  {block.header.map((cell, c) => (
                    <th key={c} dir="auto" data-num={block.numericCols[c] ? "true" : undefined}>
                      <Segments segments={cell} ctx={ctx} />
                    </th>
                  ))}
                </tr>
              </thead>
            )}
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, c) => (
                    <td key={c} dir="auto" data-num={block.numericCols[c] ? "true" : undefined}>
                      <Segments segments={cell} ctx={ctx} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

export function RichText({ text, analysisRef, onOpenVideo, tail }: RichTextProps) {
  const blocks = useMemo(() => parseBlocks(text), [text]);
  const ctx = useMemo(() => ({ analysisRef, onOpenVideo }), [analysisRef, onOpenVideo]);
  return <div className="task7-rich">{blocks.length === 0 ? tail : <Blocks blocks={blocks} ctx={ctx} tail={tail} />}</div>;
}
