import type { TextRows } from "../services/i18n/dictionaries";

// Texts of this screen: [key, zh-CN, en-US]; the i18n table joins every screen's rows.
export const TEXTS = [
  ["member.center.title", "账户中心", "Account center"],
  ["member.center.backToChat", "返回对话", "Back to chat"],
  ["member.center.loading", "正在读取账户…", "Reading the account…"],
  [
    "member.center.emptyBody",
    "还没有登录 Mirelo Zandit 账户。登录后教练可以使用官方托管的模型服务；登录入口在设置的模型服务里。",
    "You're not signed in to a Mirelo Zandit account. Signing in gives Coach the hosted model service; sign in from the model services in Settings.",
  ],
  ["member.center.openSettings", "打开设置", "Open settings"],
  ["member.center.accountCard", "账户", "Account"],
  ["member.center.accountEmail", "邮箱", "Email"],
  ["member.center.logoutFailed", "退出登录没有完成，请稍后重试。", "Sign-out didn't complete. Please try again later."],
  ["member.logout.button", "退出登录", "Sign out"],
  [
    "member.logout.note",
    "退出后托管的模型服务会关闭，教练改用你自己配置了 API Key 的模型服务。",
    "Signing out turns the hosted service off; Coach then uses a provider profile you configured with your own key.",
  ],
  ["member.center.usage.title", "用量记录", "Usage records"],
  ["member.center.usage.monthCount", "{count} 次调用 · {month}月", "{count} calls this month"],
  ["member.center.usage.statInput", "输入 {tokens}", "{tokens} input"],
  ["member.center.usage.statOutput", "输出 {tokens}", "{tokens} output"],
  ["member.center.usage.statCacheHit", "缓存命中 {rate}%", "{rate}% cache hit"],
  ["member.center.usage.empty", "本月还没有用量", "No usage this month"],
  ["member.center.usage.untitled", "新对话", "New chat"],
  ["member.center.usage.rowTokens", "输入 {input} · 输出 {output} · 缓存 {cache}", "in {input} · out {output} · cache {cache}"],
  ["member.center.usage.more", "显示更多", "Show more"],
  ["member.center.usage.less", "收起", "Show less"],
] as const satisfies TextRows;
