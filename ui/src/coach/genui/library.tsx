// The coach component library "coach-openui" 1.1.0: the standard generated-UI component set without its
// Markdown renderer, and with text, callouts and buttons that go through our own rich text and action rules.
import { createContext, useContext } from "react";
import { defineComponent, useFormName, useIsStreaming, useTriggerAction, type ComponentRenderProps } from "@openuidev/react-lang";
import { Button as KitButton, Callout as KitCallout } from "@openuidev/react-ui";
import { openuiLibrary } from "@openuidev/react-ui/genui-lib";
import { RichText } from "../richtext/RichText";
import { MAX_ACTION_MESSAGE } from "./presentation";

/** Whether actions may run in this segment; read by the replaced buttons. */
export const ActionsEnabled = createContext(false);

const BODY_SIZE_VARS: Record<string, string> = {
  small: "--openui-text-body-sm",
  default: "--openui-text-body-default",
  large: "--openui-text-body-lg",
  "small-heavy": "--openui-text-body-sm-heavy",
  "large-heavy": "--openui-text-body-lg-heavy",
};

interface ActionPlanLike {
  steps?: Array<{ type?: unknown; message?: unknown }>;
}

/** The ToAssistant message of an action that is exactly one ToAssistant step; null for any other action. */
export function singleToAssistant(action: unknown): { message: string } | null {
  const plan = action as ActionPlanLike | undefined;
  if (!plan || !Array.isArray(plan.steps) || plan.steps.length !== 1) return null;
  const step = plan.steps[0];
  if (step?.type !== "continue_conversation") return null;
  return { message: typeof step.message === "string" ? step.message : "" };
}

const base = openuiLibrary.components;

const TextContent = defineComponent({
  name: "TextContent",
  props: base.TextContent.props,
  description:
    "Text block rendered with the host's restricted rich text (bold, lists, tables, blockquotes). No images, raw HTML, or arbitrary links. Optional size: small | default | large | small-heavy | large-heavy.",
  component: ({ props }: ComponentRenderProps<{ text?: unknown; size?: unknown }>) => {
    const size = typeof props.size === "string" && props.size in BODY_SIZE_VARS ? props.size : "default";
    const style =
      size === "default"
        ? undefined
        : ({
            "--openui-text-body-default": `var(${BODY_SIZE_VARS[size]})`,
            "--openui-text-body-default-letter-spacing": `var(${BODY_SIZE_VARS[size]}-letter-spacing)`,
          } as React.CSSProperties);
    return (
      <div className="openui-text-content coach-genui-text" style={style}>
        <RichText text={props.text == null ? "" : String(props.text)} />
      </div>
    );
  },
});

const CALLOUT_VARIANTS: Record<string, "info" | "warning" | "success" | "neutral"> = {
  info: "info",
  warning: "warning",
  error: "warning",
  success: "success",
  neutral: "neutral",
};

const Callout = defineComponent({
  name: "Callout",
  props: base.Callout.props,
  description: "Callout banner. variant: info | warning | error | success | neutral. Description uses restricted rich text (no images or arbitrary links).",
  component: ({ props }: ComponentRenderProps<{ variant?: unknown; title?: unknown; description?: unknown }>) => (
    <KitCallout
      variant={CALLOUT_VARIANTS[String(props.variant)] ?? "info"}
      title={typeof props.title === "string" && props.title ? props.title : undefined}
      description={<RichText text={props.description == null ? "" : String(props.description)} />}
    />
  ),
});

const BUTTON_VARIANTS: Record<string, "primary" | "secondary" | "tertiary"> = {
  primary: "primary",
  secondary: "secondary",
  tertiary: "tertiary",
  ghost: "tertiary",
};
const BUTTON_SIZES = new Set(["extra-small", "small", "medium", "large"]);

function CoachButton({ props }: ComponentRenderProps<{ label?: unknown; action?: unknown; variant?: unknown; type?: unknown; size?: unknown }>) {
  const triggerAction = useTriggerAction();
  const formName = useFormName();
  const streaming = useIsStreaming();
  const enabled = useContext(ActionsEnabled);
  const label = typeof props.label === "string" ? props.label : "";
  const step = props.action === undefined || props.action === null ? { message: label } : singleToAssistant(props.action);
  const message = step?.message.trim() ?? "";
  const disabled = streaming || !enabled || !step || !message || message.length > MAX_ACTION_MESSAGE;
  return (
    <KitButton
      variant={BUTTON_VARIANTS[String(props.variant)] ?? "primary"}
      size={BUTTON_SIZES.has(String(props.size)) ? (props.size as "medium") : "medium"}
      buttonType={props.type === "destructive" ? "destructive" : "normal"}
      disabled={disabled}
      onClick={() => {
        if (!disabled) triggerAction(label, formName, props.action as never);
      }}
    >
      {label}
    </KitButton>
  );
}

const Button = defineComponent({
  name: "Button",
  props: base.Button.props,
  description:
    "Clickable button. action may only be @ToAssistant(message); the click starts a new assistant turn after user gesture. Buttons without an action send their label.",
  component: CoachButton,
});

const StandardIconButton = base.IconButton.component;
const IconButton = defineComponent({
  name: "IconButton",
  props: base.IconButton.props,
  description:
    "Icon-only clickable button. action may only be @ToAssistant(message); the click starts a new assistant turn after user gesture. Buttons without an action do nothing.",
  component: (renderProps: ComponentRenderProps<{ action?: unknown }>) => {
    const action = singleToAssistant(renderProps.props.action) ? renderProps.props.action : undefined;
    return <StandardIconButton {...renderProps} props={{ ...renderProps.props, action }} />;
  },
});

export const coachLibrary = openuiLibrary.extend!({
  components: { remove: ["MarkDownRenderer"], override: [TextContent, Callout, Button, IconButton] },
});
