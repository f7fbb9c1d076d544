// Writes one static HTML page per route into dist/, each carrying the pre-rendered start screen, and a
// manifest of script hashes (every script file and every inline script of each page) to dist-meta/.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(root, "dist");
const meta = join(root, "dist-meta");
const ssr = await import(pathToFileURL(join(root, "build-ssr", "prerender.js")).href);

const manifest = JSON.parse(readFileSync(join(dist, ".vite", "manifest.json"), "utf8"));
const entry = manifest["src/main.tsx"];
if (!entry) throw new Error("build manifest has no entry for src/main.tsx");
const css = entry.css ?? [];
const preloads = (entry.imports ?? []).map((key) => manifest[key].file);

// page key -> the route the page is rendered for
const PAGES = [
  ["/index.html", "/"],
  ["/s/index.html", "/s"],
  ["/history/index.html", "/history"],
  ["/settings/index.html", "/settings"],
  ["/onboarding/index.html", "/onboarding"],
  ["/account/index.html", "/account"],
  ["/analysis/index.html", "/analysis"],
  ["/tasks/index.html", "/tasks"],
  ["/404.html", "/404"],
  ["/404/index.html", "/404"],
  ["/_not-found/index.html", "/_not-found"],
];
const NOT_FOUND = new Set(["/404.html", "/404/index.html", "/_not-found/index.html"]);

const escapeAttr = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
const sha256 = (text) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

function page(key, url) {
  const head = [
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    NOT_FOUND.has(key) ? '<meta name="robots" content="noindex">' : "",
    '<link rel="preload" href="/logo-mark.png" as="image">',
    ...css.map((f) => `<link rel="stylesheet" href="/${f}">`),
    ...preloads.map((f) => `<link rel="modulepreload" href="/${f}">`),
    "<title>Mirelo Zandit</title>",
    `<meta name="description" content="${escapeAttr(ssr.pageDescription)}">`,
    `<script id="${ssr.themeScript.id}">${ssr.themeScript.source}</script>`,
  ].filter(Boolean);
  const body = ssr.renderPage(url);
  // The bundle is started by the script that ends the page (see src/shell/startScript.ts).
  const start = `<script>${ssr.startScript(`/${entry.file}`)}</script>`;
  return `<!DOCTYPE html><html lang="zh-CN"><head>${head.join("")}</head><body><div id="root">${body}</div>${start}</body></html>`;
}

function inlineScripts(html) {
  const out = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  for (let m; (m = re.exec(html));) if (!/\bsrc\s*=/i.test(m[1])) out.push(m[2]);
  return out;
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const pages = {};
for (const [key, url] of PAGES) {
  const html = page(key, url);
  if (/\son[a-z]+\s*=/i.test(html.replace(/<script[\s\S]*?<\/script>/gi, ""))) throw new Error(`${key}: inline event handler`);
  if (/data:image/i.test(html)) throw new Error(`${key}: data: image`);
  const file = join(dist, ...key.split("/").filter(Boolean));
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, html);
  pages[key] = inlineScripts(html).map(sha256);
}

rmSync(join(dist, ".vite"), { recursive: true, force: true });
const scripts = walk(dist)
  .filter((p) => p.endsWith(".js") || p.endsWith(".mjs"))
  .map((p) => ({ path: "/" + relative(dist, p).split(sep).join("/"), hash: sha256(readFileSync(p)) }))
  .sort((a, b) => (a.path < b.path ? -1 : 1));

mkdirSync(meta, { recursive: true });
writeFileSync(join(meta, "script-hashes.json"), JSON.stringify({ version: 1, entry: `/${entry.file}`, scripts, pages }, null, 2) + "\n");
console.log(`prerendered ${PAGES.length} pages, ${scripts.length} script file(s)`);
