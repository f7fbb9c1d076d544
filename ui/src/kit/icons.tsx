import type { SVGProps } from "react";

type IconProps = SVGProps<SVGSVGElement>;

function icon(paths: string[], filled = false) {
  return function Icon({ className, ...rest }: IconProps) {
    return (
      <svg
        viewBox="0 0 16 16"
        width={16}
        height={16}
        aria-hidden="true"
        focusable="false"
        className={className ? `mz-icon ${className}` : "mz-icon"}
        fill={filled ? "currentColor" : "none"}
        stroke={filled ? "none" : "currentColor"}
        strokeWidth={1.5}
        strokeLinecap="round"
        strokeLinejoin="round"
        {...rest}
      >
        {paths.map((d) => (
          <path key={d} d={d} />
        ))}
      </svg>
    );
  };
}

export const IconAlertCircle = icon(["M8 14.25A6.25 6.25 0 1 0 8 1.75a6.25 6.25 0 0 0 0 12.5Z", "M8 4.75v3.75", "M8 11h.01"]);
export const IconArchive = icon(["M2 3.5h12v3H2z", "M3 6.5v6.25h10V6.5", "M6.5 9h3"]);
export const IconChart = icon(["M2.5 13.5h11", "M4.5 11V7.5", "M8 11V4", "M11.5 11V6"]);
export const IconCheck = icon(["M3 8.5l3.25 3L13 4.5"]);
export const IconChevronDown = icon(["M4 6l4 4 4-4"]);
export const IconChevronLeft = icon(["M10 4L6 8l4 4"]);
export const IconClose = icon(["M4 4l8 8", "M12 4l-8 8"]);
export const IconDatabase = icon([
  "M2.75 4c0-1.1 2.35-2 5.25-2s5.25.9 5.25 2-2.35 2-5.25 2-5.25-.9-5.25-2Z",
  "M2.75 4v8c0 1.1 2.35 2 5.25 2s5.25-.9 5.25-2V4",
  "M2.75 8c0 1.1 2.35 2 5.25 2s5.25-.9 5.25-2",
]);
export const IconEye = icon(["M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8Z", "M8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4Z"]);
export const IconEyeOff = icon([
  "M2 2l12 12",
  "M6.6 6.6a2 2 0 0 0 2.8 2.8",
  "M4.3 4.4C2.6 5.6 1.5 8 1.5 8S4 12.5 8 12.5c1.3 0 2.5-.5 3.5-1.1",
  "M7 3.6c.3 0 .7-.1 1-.1 4 0 6.5 4.5 6.5 4.5s-.5.9-1.4 2",
]);
export const IconFileText = icon(["M9.5 1.75H4.25v12.5h7.5V4Z", "M9.5 1.75V4h2.25", "M6 7.5h4", "M6 10h4"]);
export const IconFolder = icon(["M1.75 4.25v8.5h12.5v-7H8L6.5 4.25Z"]);
export const IconHistory = icon(["M2.5 8a5.5 5.5 0 1 0 1.6-3.9", "M2.25 2.5v2.25H4.5", "M8 5v3.25l2 1.25"]);
export const IconPencil = icon(["M10.5 2.5l3 3-8 8H2.5v-3Z"]);
export const IconPlus = icon(["M8 3v10", "M3 8h10"]);
export const IconRefresh = icon(["M13.25 8A5.25 5.25 0 1 1 11.7 4.3", "M13.25 2.5v2.75H10.5"]);
export const IconSearch = icon(["M7 12a5 5 0 1 0 0-10 5 5 0 0 0 0 10Z", "M14 14l-3.5-3.5"]);
export const IconSend = icon(["M14 2L7 9", "M14 2l-4.5 12L7 9 2 6.5Z"]);
export const IconSettings = icon([
  "M8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4Z",
  "M8 1.5v2",
  "M8 12.5v2",
  "M1.5 8h2",
  "M12.5 8h2",
  "M3.4 3.4l1.4 1.4",
  "M11.2 11.2l1.4 1.4",
  "M3.4 12.6l1.4-1.4",
  "M11.2 4.8l1.4-1.4",
]);
export const IconSpark = icon(["M8 1l1.6 4.4L14 7l-4.4 1.6L8 13l-1.6-4.4L2 7l4.4-1.6Z"], true);
export const IconStop = icon(["M4 4h8v8H4z"]);
export const IconTrash = icon(["M2.5 4h11", "M6 4V2.5h4V4", "M3.75 4l.75 9.75h7L12.25 4", "M6.5 7v4", "M9.5 7v4"]);
