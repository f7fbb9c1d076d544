import { act, useState, type KeyboardEvent } from "react";
import { afterEach, expect, test } from "vitest";
import { useComposerReferences, type ReferenceChip } from "../../../src/coach/discussion/references";
import { cleanup, render } from "../coach/render";

afterEach(cleanup);

const PASU = { token: "analysis:2", label: "Pasu Voltaic Easy", hint: "" };

function Composer() {
  const [text, setText] = useState("");
  const [chips, setChips] = useState<ReferenceChip[]>([]);
  const refs = useComposerReferences({ text, setText, chips, setChips, candidates: [PASU], showToast: () => {} });
  return (
    <div className="task6-composer__box">
      <textarea
        aria-label="message"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e: KeyboardEvent<HTMLTextAreaElement>) => refs.onMenuKey(e)}
      />
      {refs.references}
      <output>{chips.map((c) => c.token).join(",")}</output>
    </div>
  );
}

function type(area: HTMLTextAreaElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    set.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

test("a reference is picked at the caret the field has when the key is pressed, not at the one seen last", () => {
  const { container } = render(<Composer />);
  const area = container.querySelector("textarea")!;
  act(() => area.focus());
  type(area, "Compare @Pasu");
  // The caret moves back one letter with no selection event reaching the composer yet.
  area.setSelectionRange(12, 12);
  act(() => {
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  });
  expect(area.value).toBe("Compare u");
  expect(container.querySelector("output")!.textContent).toBe("analysis:2");
});

test("Escape closes the @ menu and drops its query; the next @ opens it again", () => {
  const { container } = render(<Composer />);
  const area = container.querySelector("textarea")!;
  const menu = () => container.querySelector('[role="listbox"]');
  act(() => area.focus());
  type(area, "Compare @Pa");
  expect(menu()).not.toBeNull();
  act(() => {
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  });
  expect(area.value).toBe("Compare ");
  expect(menu()).toBeNull();
  type(area, "Compare @P");
  expect(menu()).not.toBeNull();
  expect(menu()!.textContent).toContain("Pasu Voltaic Easy");
});
