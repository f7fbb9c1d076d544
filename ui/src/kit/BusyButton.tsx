// A button whose press starts work that it then shows in place. While it works it keeps the focus: it is
// marked aria-disabled and aria-busy, not disabled (a disabled button drops the focus to the page, and
// Tab starts again at the window's first control), and it ignores presses.
import { forwardRef } from "react";
import { Button, type ButtonProps } from "./index";

export interface BusyButtonProps extends ButtonProps {
  busy: boolean;
}

export const BusyButton = forwardRef<HTMLButtonElement, BusyButtonProps>(function BusyButton({ busy, disabled, onClick, ...rest }, ref) {
  return (
    <Button
      ref={ref}
      {...rest}
      disabled={disabled === true && !busy}
      aria-disabled={busy || rest["aria-disabled"] || undefined}
      aria-busy={busy || undefined}
      onClick={(event) => {
        if (!busy) onClick?.(event);
      }}
    />
  );
});
