// Serves ui/dist the way the shell does: the same path fallback and, on HTML pages, the same
// Content-Security-Policy extended with the build's script hashes.
import { createServer, type Server } from "node:http";
import { readFileSync, statSync } from "node:fs";
import { extname, join, normalize, sep } from "node:path";

const UI_ROOT = join(import.meta.dirname, "..", "..");
const DIST = join(UI_ROOT, "dist");
export const TEST_UPLOAD_ORIGIN = "https://diagnostics.mirelozandit.invalid";

const CONFIGURED_POLICY = [
  `connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ${TEST_UPLOAD_ORIGIN}`,
  "img-src 'self' asset: http://asset.localhost",
  "media-src 'self' asset: http://asset.localhost mirelo-zandit-media: http://mirelo-zandit-media.localhost http://127.0.0.1:*",
].join("; ");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".json": "application/json",
  ".txt": "text/plain; charset=utf-8",
};

interface HashManifest {
  scripts: { path: string; hash: string }[];
  pages: Record<string, string[]>;
}

export function pagePolicy(manifest: HashManifest, pageKey: string): string {
  const hashes = [...manifest.scripts.map((s) => s.hash), ...(manifest.pages[pageKey] ?? [])];
  return `${CONFIGURED_POLICY}; script-src 'self' ${hashes.join(" ")}`;
}

function isFile(path: string): boolean {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/** The asset key a request path resolves to: as is, ".html", "/index.html", else the home page. */
export function resolveAssetKey(pathname: string): string {
  const clean = normalize(decodeURIComponent(pathname)).split(sep).join("/");
  const candidates = [clean, `${clean}.html`, `${clean.replace(/\/$/, "")}/index.html`];
  for (const key of candidates) {
    if (!key.startsWith("/") || key.includes("..")) continue;
    if (isFile(join(DIST, key))) return key;
  }
  return "/index.html";
}

export interface StaticServer {
  origin: string;
  close: () => Promise<void>;
}

export async function startStaticServer(): Promise<StaticServer> {
  const manifest = JSON.parse(readFileSync(join(UI_ROOT, "dist-meta", "script-hashes.json"), "utf8")) as HashManifest;
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const key = resolveAssetKey(url.pathname);
    const type = TYPES[extname(key)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
    if (key.endsWith(".html")) headers["Content-Security-Policy"] = pagePolicy(manifest, key);
    res.writeHead(200, headers);
    res.end(readFileSync(join(DIST, key)));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no address");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
