// Fails when the first page's script (the entry bundle that its start script starts, and the scripts and module
// preloads index.html names) is over the 100 KiB gzip budget; screens, their texts and the heavy renderers
// load later, on demand.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const BUDGET = 100 * 1024;
const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const html = readFileSync(join(dist, "index.html"), "utf8");
const { entry } = JSON.parse(readFileSync(join(dist, "..", "dist-meta", "script-hashes.json"), "utf8"));
const named = [...html.matchAll(/<script[^>]*\ssrc="([^"]+)"|<link rel="modulepreload" href="([^"]+)"/g)].map((m) => m[1] ?? m[2]);
const files = [...new Set([entry, ...named])];

const gzip = files.reduce((sum, f) => sum + gzipSync(readFileSync(join(dist, f))).length, 0);
const line = `initial script (${files.join(", ")}): ${(gzip / 1024).toFixed(1)} KiB gzip, budget ${BUDGET / 1024} KiB`;
if (gzip > BUDGET) {
  console.error(`${line}: over budget`);
  process.exit(1);
}
console.log(line);
