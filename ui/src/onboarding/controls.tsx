// The onboarding's own controls: a menu button with its listbox, a secret field and an authorisation
// event line.
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { useT } from "../services/i18n";
import { Field, FieldControl } from "../kit/index";
import { openProviderUrl } from "./links";
import type { AuthOperation } from "../services/responses";

export function Menu({
  id,
  label,
  open,
  disabled,
  ariaLabel,
  onToggle,
  onKeyDown,
  children,
}: {
  id: string;
  label: string;
  open: boolean;
  disabled: boolean;
  ariaLabel: string;
  onToggle: () => void;
  onKeyDown: (event: KeyboardEvent) => void;
  children: ReactNode;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const opening = useRef<"selected" | "last">("selected");
  const wasOpen = useRef(open);

  // Opening moves focus into the list; closing (Escape, a choice, a second click) gives it back to the button.
  useEffect(() => {
    if (open && !wasOpen.current) {
      const options = menuOptions(list.current);
      const target = opening.current === "last" ? options.at(-1) : (options.find((o) => o.getAttribute("aria-selected") === "true") ?? options[0]);
      target?.focus();
    } else if (!open && wasOpen.current) {
      const active = document.activeElement;
      if (!active || active === document.body || list.current?.contains(active)) button.current?.focus();
    }
    wasOpen.current = open;
  }, [open]);

  const buttonKeys = (event: KeyboardEvent) => {
    if (event.key === "ArrowUp") opening.current = "last";
    else if (event.key === "ArrowDown") opening.current = "selected";
    onKeyDown(event);
  };
  const listKeys = (event: KeyboardEvent) => {
    const options = menuOptions(list.current);
    const at = options.indexOf(document.activeElement as HTMLElement);
    const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: options.length - 1 }[event.key];
    if (move !== undefined && options.length > 0) {
      event.preventDefault();
      options[(move + options.length) % options.length].focus();
      return;
    }
    if (event.key === "Tab") onToggle();
    else onKeyDown(event);
  };

  return (
    <div className="mz-onboarding__menu">
      <button
        ref={button}
        id={id}
        type="button"
        className="mz-field__control mz-onboarding__menu-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={onToggle}
        onKeyDown={buttonKeys}
      >
        {label}
      </button>
      {open && (
        <ul ref={list} role="listbox" aria-label={ariaLabel} className="mz-onboarding__menu-list" onKeyDown={listKeys}>
          {children}
        </ul>
      )}
    </div>
  );
}

function menuOptions(list: HTMLUListElement | null): HTMLElement[] {
  return list ? Array.from(list.querySelectorAll<HTMLElement>('[role="option"]')) : [];
}

export function MenuOption({ selected, onChoose, hint, children }: { selected: boolean; onChoose: () => void; hint?: string; children: ReactNode }) {
  return (
    <li
      role="option"
      aria-selected={selected}
      tabIndex={-1}
      className="mz-onboarding__menu-option"
      onClick={onChoose}
      onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onChoose())}
    >
      <span>{children}</span>
      {hint && <small>{hint}</small>}
    </li>
  );
}

export function SecretField({
  id,
  label,
  value,
  disabled,
  placeholder,
  onChange,
}: {
  id: string;
  label: string;
  value: string;
  disabled: boolean;
  placeholder?: string;
  onChange: (value: string) => void;
}) {
  return (
    <Field label={label} htmlFor={id}>
      <FieldControl
        id={id}
        type="password"
        value={value}
        disabled={disabled}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
    </Field>
  );
}

export function AuthEvent({ event }: { event: AuthOperation["events"][number] }) {
  const t = useT();
  const open = (url: unknown) => (e: { preventDefault: () => void }) => {
    e.preventDefault();
    void openProviderUrl(url);
  };
  if (event.type === "auth_url") {
    return (
      <p>
        <a href="#" onClick={open(event.url)}>
          {t("onboarding.auth.openProviderPage")}
        </a>
      </p>
    );
  }
  if (event.type === "device_code") {
    return (
      <p>
        {t("onboarding.auth.deviceCodeLabel")}
        <strong className="mz-onboarding__code">{event.user_code ?? ""}</strong>
        {" · "}
        <a href="#" onClick={open(event.verification_uri)}>
          {t("onboarding.auth.verifyLink")}
        </a>
      </p>
    );
  }
  if (event.type === "progress") return <p className="mz-onboarding__hint">{event.message ?? ""}</p>;
  return null;
}
