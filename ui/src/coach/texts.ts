import { VIDEO_TEXTS } from "./video/texts";

// Texts of this screen: [key, zh-CN, en-US]; the i18n table joins every screen's rows.
export const TEXTS: ReadonlyArray<readonly [string, string, string]> = [
  ...VIDEO_TEXTS,
];
