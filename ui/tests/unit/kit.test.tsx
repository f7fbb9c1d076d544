import { afterEach, describe, expect, test, vi } from "vitest";
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Button, Dialog, Tabs, Toast, useAnimatedPresence } from "../../src/kit/index";
import { RouterProvider } from "../../src/services/router";
import { ThemeProvider, useTheme } from "../../src/kit/theme";
import { setLocale, t } from "../../src/services/i18n";
import { loadAllTexts } from "../../src/shell/screenTexts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

function render(node: React.ReactNode) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(<RouterProvider url="/">{node}</RouterProvider>));
  return host;
}

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  vi.useRealTimers();
  localStorage.clear();
});

function key(el: Element, k: string, shiftKey = false) {
  act(() => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true }));
  });
}

describe("kit", () => {
  test("tabs skip disabled tabs with the arrow keys and wrap around", () => {
    function Harness() {
      const [value, setValue] = useState("a");
      return (
        <Tabs
          id="t"
          value={value}
          onValueChange={setValue}
          items={[
            { value: "a", label: "A" },
            { value: "b", label: "B", disabled: true },
            { value: "c", label: "C" },
          ]}
        />
      );
    }
    const el = render(<Harness />);
    const selected = () => el.querySelector('[aria-selected="true"]')!.id;
    key(el.querySelector("#t-a-tab")!, "ArrowRight");
    expect(selected()).toBe("t-c-tab");
    expect(document.activeElement?.id).toBe("t-c-tab");
    key(el.querySelector("#t-c-tab")!, "ArrowRight");
    expect(selected()).toBe("t-a-tab");
    key(el.querySelector("#t-a-tab")!, "End");
    expect(selected()).toBe("t-c-tab");
    expect(el.querySelector<HTMLButtonElement>("#t-c-tab")!.tabIndex).toBe(0);
    expect(el.querySelector<HTMLButtonElement>("#t-a-tab")!.tabIndex).toBe(-1);
  });

  test("a dialog traps Tab, closes on Escape and gives the focus back to its opener", () => {
    vi.useFakeTimers();
    function Harness() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <Button id="opener" onClick={() => setOpen(true)}>
            open
          </Button>
          <Dialog open={open} onClose={() => setOpen(false)} title="Confirm" footer={<Button id="last">OK</Button>}>
            body
          </Dialog>
        </>
      );
    }
    const el = render(<Harness />);
    const opener = el.querySelector<HTMLButtonElement>("#opener")!;
    opener.focus();
    act(() => opener.click());
    const close = document.querySelector<HTMLButtonElement>('.mz-dialog [aria-label="Close"]')!;
    expect(document.activeElement).toBe(close);
    const last = document.querySelector<HTMLButtonElement>("#last")!;
    last.focus();
    key(last, "Tab");
    expect(document.activeElement).toBe(close);
    key(close, "Tab", true);
    expect(document.activeElement).toBe(last);
    key(last, "Escape");
    expect(document.activeElement).toBe(opener);
    act(() => vi.advanceTimersByTime(200));
    expect(document.querySelector(".mz-dialog")).toBeNull();
  });

  test("a toast stays 5 s from its last change, then closes once", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    let setText: (t: string) => void = () => {};
    function Harness() {
      const [text, set] = useState("one");
      setText = set;
      return <Toast onClose={onClose}>{text}</Toast>;
    }
    render(<Harness />);
    act(() => vi.advanceTimersByTime(4000));
    act(() => setText("two"));
    act(() => vi.advanceTimersByTime(4900));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(100 + 200));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test("a toast quoting the service's Hebrew reason shows it isolated, in its own direction", async () => {
    await loadAllTexts();
    setLocale("en-US");
    try {
      const reason = "השרת לא זמין, נסה שוב.";
      const el = render(<Toast>{t("coach.send.failedWithReason", { reason })}</Toast>);
      const body = el.querySelector(".mz-toast__body")!;
      expect(body.getAttribute("dir")).toBe("auto");
      expect(body.textContent).toBe(`Message not sent, draft kept: \u2068\u202B${reason}\u202C\u2069`);
    } finally {
      setLocale("zh-CN");
    }
  });

  test("button links: app paths use the router, others are plain anchors", () => {
    const el = render(
      <>
        <Button href="/history" variant="secondary" size="compact">
          H
        </Button>
        <Button href="//elsewhere.example/">E</Button>
      </>,
    );
    const [inner, outer] = Array.from(el.querySelectorAll("a"));
    expect(inner.getAttribute("data-variant")).toBe("secondary");
    expect(inner.getAttribute("data-size")).toBe("compact");
    act(() => inner.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    expect(window.location.pathname).toBe("/history");
    expect(outer.className).toBe("mz-button");
  });

  test("the theme provider stores the word and applies the palette", () => {
    let api: ReturnType<typeof useTheme> | null = null;
    function Probe() {
      api = useTheme();
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    act(() => api!.setPreference("dark"));
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(document.documentElement.style.getPropertyValue("--background")).toBe("#141413");
    act(() => api!.setPreference("bogus"));
    expect(localStorage.getItem("mirelo-zandit.ui.theme")).toBe("system");
    expect(() => render(<Probe />)).toThrow("useTheme must be used inside ThemeProvider");
  });

  test("presence stays mounted for the closing duration", () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    function Harness({ open }: { open: boolean }) {
      const p = useAnimatedPresence(open, 180);
      seen.push(`${p.present}:${p.state}`);
      return null;
    }
    render(<Harness open />);
    act(() =>
      root!.render(
        <RouterProvider url="/">
          <Harness open={false} />
        </RouterProvider>,
      ),
    );
    expect(seen.at(-1)).toBe("true:closed");
    act(() => vi.advanceTimersByTime(180));
    expect(seen.at(-1)).toBe("false:closed");
  });
});

describe("frame error boundary", () => {
  test("an area that throws shows the error state, logs the stack and renders again on retry", async () => {
    const { FrameErrorBoundary } = await import("../../src/shell/errors");
    const entries: string[] = [];
    (window as unknown as { __MZ_IPC__: unknown }).__MZ_IPC__ = {
      invoke: async (_c: string, args: { entry: string }) => void entries.push(args.entry),
      listen: async () => () => {},
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    function Area() {
      if (fail) throw new Error("area broke");
      return <p id="ok">fine</p>;
    }
    const el = render(
      <>
        <FrameErrorBoundary>
          <Area />
        </FrameErrorBoundary>
        <p id="sibling">still here</p>
      </>,
    );
    expect(el.querySelector('[data-error-boundary="true"]')).not.toBeNull();
    expect(el.querySelector("#sibling")).not.toBeNull();
    expect(entries[0]).toMatch(/^\d+ \[error-boundary\] Error: area broke/);
    fail = false;
    act(() => el.querySelector<HTMLButtonElement>(".task3-error-boundary button")!.click());
    expect(el.querySelector("#ok")).not.toBeNull();
    delete (window as unknown as { __MZ_IPC__?: unknown }).__MZ_IPC__;
  });
});
