import {
  forwardRef,
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { Link } from "../services/router";
import { useT } from "../services/i18n";
import { IconClose } from "./icons";

export * from "./icons";

function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}

export function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

// ---- buttons ----

/** For a button's onKeyDown: a held key repeats its press, and only the first one acts. */
export function firstPressOnly(e: ReactKeyboardEvent) {
  if (e.repeat && (e.key === "Enter" || e.key === " ")) e.preventDefault();
}

type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";
type ButtonSize = "default" | "compact";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  href?: string;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "primary", size = "default", href, type = "button", className, children, ...rest },
  ref,
) {
  const common = {
    className: cx("mz-button", className),
    "data-variant": variant,
    "data-size": size === "compact" ? "compact" : undefined,
  };
  if (href !== undefined) {
    const anchorProps = rest as unknown as HTMLAttributes<HTMLAnchorElement>;
    if (href.startsWith("/") && !href.startsWith("//")) {
      return (
        <Link href={href} {...anchorProps} {...common}>
          {children}
        </Link>
      );
    }
    return (
      <a href={href} {...anchorProps} {...common}>
        {children}
      </a>
    );
  }
  return (
    <button ref={ref} type={type} {...rest} {...common}>
      {children}
    </button>
  );
});

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string;
  size?: ButtonSize;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, size = "default", type = "button", className, children, ...rest },
  ref,
) {
  return (
    <button ref={ref} type={type} aria-label={label} className={cx("mz-icon-button", className)} data-size={size === "compact" ? "compact" : undefined} {...rest}>
      {children}
    </button>
  );
});

// ---- surfaces and states ----

export interface PanelProps extends Omit<HTMLAttributes<HTMLElement>, "title"> {
  tone?: "default" | "recessed";
  title?: ReactNode;
}

export function Panel({ tone = "default", title, className, children, ...rest }: PanelProps) {
  return (
    <section className={cx("mz-panel", className)} data-tone={tone} {...rest}>
      {title !== undefined && (
        <header className="mz-panel__header">
          <h2 className="mz-panel__title">{title}</h2>
        </header>
      )}
      <div className="mz-panel__body">{children}</div>
    </section>
  );
}
export const Surface = Panel;

type Tone = "neutral" | "info" | "success" | "warning" | "error";

export function Badge({ tone = "neutral", className, ...rest }: HTMLAttributes<HTMLSpanElement> & { tone?: Tone }) {
  return <span className={cx("mz-badge", className)} data-tone={tone} {...rest} />;
}

export function Status({ tone = "neutral", role = "status", className, ...rest }: HTMLAttributes<HTMLSpanElement> & { tone?: Tone | string }) {
  return <span className={cx("mz-status", className)} data-tone={tone} role={role} {...rest} />;
}

export interface NoticeProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  tone?: "info" | "warning" | "error" | "success";
  title?: ReactNode;
}

export function Notice({ tone = "info", title, className, children, ...rest }: NoticeProps) {
  return (
    <div role="note" className={cx("mz-notice", className)} data-tone={tone} {...rest}>
      {title !== undefined && <p className="mz-notice__title">{title}</p>}
      {children !== undefined && (
        <div className="mz-notice__body" dir="auto">
          {children}
        </div>
      )}
    </div>
  );
}

interface StateProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  title?: ReactNode;
}

export function Empty({ title = "Nothing here yet.", className, children, ...rest }: StateProps) {
  return (
    <div className={cx("mz-state", className)} {...rest}>
      <p className="mz-state__title">{title}</p>
      {children}
    </div>
  );
}

export function ErrorState({ title = "Something went wrong.", className, children, ...rest }: StateProps) {
  return (
    <div className={cx("mz-state", className)} data-tone="error" role="alert" aria-live="assertive" {...rest}>
      <p className="mz-state__title">{title}</p>
      {children}
    </div>
  );
}

export function Loading({ className, children = "Loading…", ...rest }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={cx("mz-state", className)} role="status" aria-live="polite" {...rest}>
      {children}
    </div>
  );
}

export interface FieldProps extends HTMLAttributes<HTMLDivElement> {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  htmlFor?: string;
}

export function Field({ label, hint, error, htmlFor, className, children, ...rest }: FieldProps) {
  return (
    <div className={cx("mz-field", className)} {...rest}>
      <label className="mz-field__label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
      {error ? (
        <p className="mz-field__error" role="alert">
          {error}
        </p>
      ) : hint ? (
        <p className="mz-field__hint">{hint}</p>
      ) : null}
    </div>
  );
}

export const FieldControl = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function FieldControl({ className, ...rest }, ref) {
  return <input ref={ref} className={cx("mz-field__control", className)} {...rest} />;
});

// ---- tabs ----

export interface TabItem {
  value: string;
  label: ReactNode;
  disabled?: boolean;
}

export interface TabsProps {
  id: string;
  items: TabItem[];
  panelId?: string;
  value: string;
  onValueChange: (value: string) => void;
  className?: string;
  "aria-label"?: string;
}

export function Tabs({ id, items, panelId, value, onValueChange, className, ...rest }: TabsProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const move = (event: ReactKeyboardEvent) => {
    const enabled = items.filter((i) => !i.disabled);
    if (enabled.length === 0) return;
    const at = enabled.findIndex((i) => i.value === value);
    let next: TabItem | undefined;
    if (event.key === "ArrowRight") next = enabled[(at + 1) % enabled.length];
    else if (event.key === "ArrowLeft") next = enabled[(at - 1 + enabled.length) % enabled.length];
    else if (event.key === "Home") next = enabled[0];
    else if (event.key === "End") next = enabled[enabled.length - 1];
    if (!next) return;
    event.preventDefault();
    onValueChange(next.value);
    const tabId = `${id}-${next.value}-tab`;
    Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>('[role="tab"]') ?? [])
      .find((el) => el.id === tabId)
      ?.focus();
  };
  return (
    <div ref={listRef} role="tablist" className={cx("mz-tabs", className)} onKeyDown={move} {...rest}>
      {items.map((item) => {
        const selected = item.value === value;
        return (
          <button
            key={item.value}
            id={`${id}-${item.value}-tab`}
            type="button"
            role="tab"
            className="mz-tab"
            aria-selected={selected}
            aria-controls={panelId}
            tabIndex={selected ? 0 : -1}
            disabled={item.disabled}
            onClick={() => onValueChange(item.value)}
          >
            {item.label}
          </button>
        );
      })}
    </div>
  );
}

// ---- presence, dialogs, drawers, toasts ----

export function useAnimatedPresence(open: boolean, durationMs: number): { present: boolean; state: "open" | "closed" } {
  const [present, setPresent] = useState(open);
  const [state, setState] = useState<"open" | "closed">(open ? "open" : "closed");
  useEffect(() => {
    if (open) {
      setPresent(true);
      setState("closed");
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => setState("open"));
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
    setState("closed");
    const timer = setTimeout(() => setPresent(false), prefersReducedMotion() ? 120 : durationMs);
    return () => clearTimeout(timer);
  }, [open, durationMs]);
  return { present, state };
}

/** What Tab can reach: controls not disabled, links, and elements given a tab stop. */
export const FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Tab from the container's last control goes to its first, Shift+Tab from the first to the last. */
export function wrapTabFocus(event: { key: string; shiftKey: boolean; preventDefault: () => void }, container: HTMLElement, renderedOnly = false): void {
  if (event.key !== "Tab") return;
  const items = Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !renderedOnly || el.getClientRects().length > 0);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

function useFocusTrap(active: boolean, panel: React.RefObject<HTMLElement | null>, onClose: () => void) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    if (!active) return;
    const remembered = document.activeElement as HTMLElement | null;
    const first = panel.current?.querySelector<HTMLElement>("button:not([disabled]), a[href], input:not([disabled])");
    first?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onCloseRef.current();
        return;
      }
      if (panel.current) wrapTabFocus(event, panel.current);
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      remembered?.focus?.();
    };
  }, [active, panel]);
}

interface ModalProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  children?: ReactNode;
  className?: string;
}

function Modal({
  kind,
  duration,
  open,
  onClose,
  title,
  children,
  footer,
  side,
  className,
}: ModalProps & { kind: "dialog" | "drawer"; duration: number; footer?: ReactNode; side?: "left" | "right" }) {
  const { present, state } = useAnimatedPresence(open, duration);
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useFocusTrap(open && present, panel, onClose);
  if (!present || typeof document === "undefined") return null;
  return createPortal(
    <>
      <div className={`mz-${kind}-backdrop`} data-state={state} onMouseDown={onClose} />
      <div
        ref={panel}
        className={cx(`mz-${kind}`, className)}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-state={state}
        data-side={side}
        inert={!open ? true : undefined}
      >
        <header className={`mz-${kind}__header`}>
          <h2 id={titleId} className={`mz-${kind}__title`}>
            {title}
          </h2>
          <IconButton label="Close" size="compact" onClick={onClose}>
            <IconClose />
          </IconButton>
        </header>
        <div className={`mz-${kind}__body`}>{children}</div>
        {footer !== undefined && <footer className={`mz-${kind}__footer`}>{footer}</footer>}
      </div>
    </>,
    document.body,
  );
}

export function Dialog(props: ModalProps & { footer?: ReactNode }) {
  return <Modal kind="dialog" duration={180} {...props} />;
}

export function Drawer(props: ModalProps & { side?: "left" | "right" }) {
  return <Modal kind="drawer" duration={200} side={props.side ?? "right"} {...props} />;
}
export const Sheet = Drawer;

export interface ToastProps {
  tone?: "neutral" | "info" | "success" | "warning" | "error";
  live?: "polite" | "assertive";
  closeLabel?: string;
  onClose?: () => void;
  children?: ReactNode;
  className?: string;
}

export function Toast({ tone = "neutral", live = "polite", closeLabel, onClose, children, className }: ToastProps) {
  const t = useT();
  const [entered, setEntered] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const closed = useRef(false);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const close = () => {
    if (closed.current) return;
    closed.current = true;
    setLeaving(true);
    setTimeout(() => onCloseRef.current?.(), prefersReducedMotion() ? 120 : 200);
  };

  useEffect(() => {
    const frame = requestAnimationFrame(() => setEntered(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  const hasOnClose = onClose !== undefined;
  useEffect(() => {
    if (!hasOnClose) return;
    const timer = setTimeout(close, 5000);
    return () => clearTimeout(timer);
    // restarted whenever the content changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [children, hasOnClose]);

  return (
    <div
      className={cx("mz-toast", className)}
      data-tone={tone}
      data-state={entered && !leaving ? "open" : "closed"}
      role={live === "assertive" ? "alert" : "status"}
      aria-live={live}
    >
      <div className="mz-toast__body" dir="auto">
        {children}
      </div>
      {hasOnClose && (
        <IconButton label={closeLabel ?? t("ui.toast.closeLabel")} size="compact" onClick={close}>
          <IconClose />
        </IconButton>
      )}
    </div>
  );
}
