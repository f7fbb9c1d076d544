import type { TextRows } from "../../services/i18n/dictionaries";

// Texts of generated UI in replies: [key, zh-CN, en-US].
export const GENUI_TEXTS = [
  ["coach.presentation.partial", "部分图表无法显示", "Some charts could not be displayed"],
  ["coach.presentation.unsupported", "暂不支持这个图表版本；文字说明仍可阅读", "This chart version is not supported; the written explanation is still readable"],
  ["coach.presentation.budget", "图表超出了显示限额，未能显示", "The chart exceeded the display budget and was not shown"],
  ["coach.presentation.interrupted", "回复没有完成——图表内容仅供查看", "The reply was not finished — chart content is read-only"],
  ["coach.presentation.failed", "图表生成失败；文字说明仍可阅读", "Chart generation failed; the written explanation is still readable"],
  ["coach.presentation.parse", "图表无法显示；文字说明仍可阅读", "The chart cannot be displayed; the written explanation is still readable"],
] as const satisfies TextRows;
