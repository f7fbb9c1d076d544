import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanup, click, render } from "./render";
import { isAllowedLink, isNumberCell, parseBlocks, parseInline, splitTimeChips, timeLabel, type Block } from "../../../src/coach/richtext/parse";
import { RichText } from "../../../src/coach/richtext/RichText";
import { installIpc, removeIpc } from "../helpers";

afterEach(() => {
  cleanup();
  removeIpc();
});

const kinds = (blocks: Block[]) => blocks.map((b) => b.kind);
const plain = (text: string) =>
  parseInline(text)
    .map((s) => s.text)
    .join("");

describe("blocks", () => {
  test("paragraphs join consecutive lines; a blank line ends one; headings and inline code stay as typed", () => {
    const blocks = parseBlocks("## Title\nnext line with `code`\n\nsecond");
    expect(kinds(blocks)).toEqual(["paragraph", "paragraph"]);
    expect(blocks[0].kind === "paragraph" && blocks[0].segments[0].text).toBe("## Title\nnext line with `code`");
  });

  test("fenced code blocks disappear; an unclosed fence hides the rest", () => {
    expect(kinds(parseBlocks("before\n```js\nalert(1)\n```\nafter"))).toEqual(["paragraph", "paragraph"]);
    expect(parseBlocks("before\n~~~\nhidden\nstill hidden")).toHaveLength(1);
  });

  test.each([
    ["1、第一步", true],
    ["2) step", true],
    ["3. step", true],
    ["- item", false],
    ["* item", false],
    ["+ item", false],
  ])("%s is a list item (ordered: %s)", (line, ordered) => {
    const [block] = parseBlocks(line);
    expect(block).toMatchObject({ kind: "list", ordered });
  });

  test("a dash directly followed by text is plain text", () => {
    expect(kinds(parseBlocks("-item"))).toEqual(["paragraph"]);
  });

  test("nested lists hang under the last item; continuation lines join the item", () => {
    const [list] = parseBlocks("- a\n  - b\n    more of b\n- c\n1. other kind");
    expect(list.kind).toBe("list");
    if (list.kind !== "list") return;
    expect(list.items.map((i) => i.segments[0].text)).toEqual(["a", "c"]);
    const child = list.items[0].children[0];
    expect(child.kind === "list" && child.items[0].segments[0].text).toBe("b\nmore of b");
    expect(kinds(parseBlocks("- a\n1. b"))).toEqual(["list", "list"]);
  });

  test("block quotes are parsed as their own text", () => {
    const [quote] = parseBlocks("> **said**\n> - one");
    expect(quote.kind === "blockquote" && kinds(quote.children)).toEqual(["paragraph", "list"]);
  });

  test("tables: up to 5 columns, numeric columns above 60 %, escaped pipes, padded rows", () => {
    const [table] = parseBlocks("| a | b | c |\n|---|:-:|--|\n| 12 | x\\|y | 1 |\n| 15% | z | n/a |\n| n/a |");
    expect(table.kind).toBe("table");
    if (table.kind !== "table") return;
    expect(table.rows[0][1][0].text).toBe("x|y");
    expect(table.rows[2]).toHaveLength(3);
    expect(table.numericCols).toEqual([true, false, false]);
    const six = parseBlocks("|1|2|3|4|5|6|\n|-|-|-|-|-|-|\n|a|b|c|d|e|f|");
    expect(kinds(six)).toEqual(["paragraph"]);
    expect(kinds(parseBlocks("|1|2|3|4|5|\n|-|-|-|-|-|"))).toEqual(["table"]);
  });

  test.each([
    ["12", true],
    ["15%", true],
    ["(3.5)", true],
    ["1:02", true],
    ["34 cm", true],
    ["12 分钟", true],
    ["n/a", false],
    ["abc", false],
  ])("cell %s is a number: %s", (cell, numeric) => {
    expect(isNumberCell(cell)).toBe(numeric);
  });
});

describe("inline", () => {
  test("bold, and two asterisks without a pair stay as typed", () => {
    expect(parseInline("a **b** c")).toEqual([
      { text: "a ", bold: false },
      { text: "b", bold: true },
      { text: " c", bold: false },
    ]);
    expect(plain("a **b c")).toBe("a **b c");
    expect(parseInline("a **b c").every((s) => !s.bold)).toBe(true);
  });

  test.each([
    ["https://item.jd.com/100012.html", true],
    ["https://space.bilibili.com/12345", true],
    ["https://s.click.taobao.com/abc", true],
    ["https://evil.example.com/x", false],
    // look-alikes of the allowed hosts
    ["https://evilitem.jd.com/1.html", false],
    ["https://fake.item.jd.com/1.html", false],
    ["https://item.jd.com.evil.com/1.html", false],
    ["https://item.jd.co/1.html", false],
    ["https://xspace.bilibili.com/1", false],
    ["https://ITEM.JD.COM/1.html", true],
    ["http://item.jd.com/1.html", false],
    ["https://user:pw@item.jd.com/1", false],
    ["steam://run/824270", true],
    ["steam://rungameid/824270", true],
    ["steam://store/824270", true],
    ["steam://uninstall/1", false],
    ["steam://run/824270//-console", false],
    ["steam://run/570", false],
    ["steam://", false],
    ["javascript:alert(1)", false],
  ])("%s is allowed: %s", (url, allowed) => {
    expect(isAllowedLink(url)).toBe(allowed);
  });

  test("bare links stop at punctuation; disallowed ones stay text; [label](url) only for allowed urls", () => {
    expect(parseInline("buy at https://item.jd.com/1.html，thanks")).toEqual([
      { text: "buy at ", bold: false },
      { text: "https://item.jd.com/1.html", bold: false, link: "https://item.jd.com/1.html" },
      { text: "，thanks", bold: false },
    ]);
    expect(parseInline("see [shop](https://evil.example.com) now").some((s) => s.link)).toBe(false);
    expect(plain("see [shop](https://evil.example.com) now")).toBe("see [shop](https://evil.example.com) now");
    expect(parseInline("[play](steam://run/824270)")).toEqual([{ text: "play", bold: false, link: "steam://run/824270" }]);
    expect(parseInline("steam://uninstall/1").some((s) => s.link)).toBe(false);
  });
});

describe("time chips", () => {
  test.each([
    [75, "01:15"],
    [3725, "1:02:05"],
    [12.3, "00:12.3"],
    [0.26, "00:00.3"],
    [3599.96, "1:00:00"],
    [Number.NaN, "00:00"],
  ])("%s s reads %s", (seconds, label) => {
    expect(timeLabel(seconds)).toBe(label);
  });

  test("points and ranges with their times", () => {
    expect(splitTimeChips("at @75s and @5-7.5s.")).toEqual([
      "at ",
      { kind: "point", raw: "@75s", label: "01:15", timeMs: 75000 },
      " and ",
      { kind: "range", raw: "@5-7.5s", label: "00:05–00:07", startMs: 5000, endMs: 7500 },
      ".",
    ]);
  });
});

describe("RichText", () => {
  test("chips are buttons that open the video only with an analysis and a handler", () => {
    const open = vi.fn();
    const { container, rerender } = render(<RichText text="look @3725s" analysisRef="analysis:4" onOpenVideo={open} />);
    const chip = container.querySelector("button.task6-time-link") as HTMLButtonElement;
    expect(chip.textContent).toBe("1:02:05");
    click(chip);
    expect(open).toHaveBeenCalledWith("analysis:4", 3725000);
    rerender(<RichText text="look @3725s" />);
    expect(container.querySelector("button")).toBeNull();
    expect(container.querySelector(".task6-time-link--static")?.textContent).toBe("1:02:05");
  });

  test("markup in the text stays text", () => {
    const { container } = render(<RichText text={'<img src=x onerror="alert(1)"> **<b>x</b>**'} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
  });

  test("the tail follows the last paragraph or list item, never a table or quote", () => {
    const tail = <span data-testid="tail" />;
    const check = (text: string) => render(<RichText text={text} tail={tail} />).container.querySelector("[data-testid=tail]")?.parentElement?.tagName ?? null;
    expect(check("one\n\ntwo")).toBe("P");
    cleanup();
    expect(check("- a\n- b")).toBe("LI");
    cleanup();
    expect(check("- a\n  - b")).toBe("LI");
    cleanup();
    expect(check("|a|b|\n|-|-|\n|1|2|")).toBeNull();
    cleanup();
    expect(check("> q")).toBeNull();
  });

  test("in the desktop build a link click goes to the opener, not the page", async () => {
    const ipc = installIpc(() => null);
    const { container } = render(<RichText text="get it at steam://run/824270 or steam://uninstall/1" />);
    const links = container.querySelectorAll("a.task7-link");
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute("rel")).toBe("noopener noreferrer");
    click(links[0]);
    await vi.waitFor(() => expect(ipc.invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "steam://run/824270" }));
  });
});
