// Route decisions from the address. The shell opens "/index.html" and the export writes one
// "<route>/index.html" per page, so every decision goes through one normalised path.

/** "/index.html" → "/", "/s/index.html" → "/s", "/history/" → "/history"; the empty path is "/". */
export function normalizePathname(pathname: string): string {
  const trimmed = pathname.replace(/\/index\.html$/, "").replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

/** The coach home and a conversation. */
export function isCoachRoute(pathname: string): boolean {
  const path = normalizePathname(pathname);
  return path === "/" || path === "/s";
}

export type RouteClass = "onboarding" | "coach" | "settings" | "history" | "account" | "other";

export function routeClass(pathname: string): RouteClass {
  const path = normalizePathname(pathname);
  if (path.startsWith("/onboarding")) return "onboarding";
  if (isCoachRoute(path)) return "coach";
  if (path.startsWith("/settings")) return "settings";
  if (path.startsWith("/history")) return "history";
  if (path.startsWith("/account")) return "account";
  return "other";
}
