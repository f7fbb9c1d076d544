// Checks the web UI's import graph: no import cycle between files of src/, and no folder importing one
// from a higher layer. Usage: node scripts/layers.mjs [srcDir]  (exit 1 and a list on any breach).
import { readdirSync, readFileSync, statSync, existsSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

// Lowest first. A file may import its own layer or a lower one. Screens share a layer but may not
// import each other, except the pairs in SCREEN_USES (a wizard shared by settings and onboarding).
// A screen's text table (<screen>/**/texts.ts) belongs to its screen: the frame registers it with
// localisation, which never imports it.
export const LAYERS = [
  ["platform", ["platform", "lib"]], // desktop bridge, local storage, storage keys and event names; small generic helpers
  ["services"], // local service client, typed catalogue, localisation, routes
  ["kit"], // the mz- component kit, theme and tokens
  ["screens", ["account", "coach", "history", "onboarding", "providers", "settings"]],
  ["frame", ["shell", "App.tsx", "Workspace.tsx", "main.tsx", "prerender.tsx"]],
];
const SCREEN_USES = { settings: ["providers"], onboarding: ["providers"] };
const IGNORED = ["styles", "vite-env.d.ts"];
// Imports that break the order today, each to be removed rather than added to.
const KNOWN = new Set([]);

// Maps a path relative to src/ to [layer index, unit] where unit names the screen or folder.
export function layerOf(path) {
  const parts = path.split("/");
  if (IGNORED.includes(parts[0])) return null;
  for (let i = 0; i < LAYERS.length; i++) {
    const [name, members] = LAYERS[i];
    for (const prefix of members ?? [name]) {
      if (path === prefix || path.startsWith(prefix + "/")) return [i, prefix];
    }
  }
  return [-1, parts[0]];
}

const SOURCE = /\.(ts|tsx|mjs|js)$/;

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) walk(full, out);
    else if (SOURCE.test(name)) out.push(full);
  }
  return out;
}

const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["']([^"']+)["']/g;

function resolveImport(fromFile, spec) {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(fromFile), spec);
  for (const candidate of [base, base + ".ts", base + ".tsx", join(base, "index.ts"), join(base, "index.tsx")]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

// Returns the file-level graph: Map<relative path, relative paths it imports from src/>.
export function importGraph(srcDir) {
  const graph = new Map();
  for (const file of walk(srcDir)) {
    const text = readFileSync(file, "utf8")
      .replace(/\/\*[\s\S]*?\*\//g, "")
      .replace(/^\s*\/\/.*$/gm, "");
    const targets = new Set();
    for (const match of text.matchAll(SPECIFIER)) {
      const target = resolveImport(file, match[1]);
      if (target && SOURCE.test(target)) targets.add(relative(srcDir, target).split(sep).join("/"));
    }
    graph.set(relative(srcDir, file).split(sep).join("/"), [...targets]);
  }
  return graph;
}

export function layerBreaches(graph) {
  const breaches = [];
  for (const [from, targets] of graph) {
    const source = layerOf(from);
    if (!source) continue;
    if (source[0] < 0) breaches.push(`${from}: folder "${source[1]}" has no layer (add it to LAYERS)`);
    for (const to of targets) {
      const target = layerOf(to);
      if (!target || source[0] < 0) continue;
      if (KNOWN.has(`${from} -> ${to}`)) continue;
      if (target[0] < 0) breaches.push(`${from} imports ${to}: folder "${target[1]}" has no layer`);
      else if (target[0] > source[0]) {
        breaches.push(`${from} imports ${to}: ${LAYERS[source[0]][0]} is below ${LAYERS[target[0]][0]}`);
      } else if (target[0] === source[0] && LAYERS[source[0]][0] === "screens" && target[1] !== source[1] && !(SCREEN_USES[source[1]] ?? []).includes(target[1])) {
        breaches.push(`${from} imports ${to}: screen ${source[1]} uses screen ${target[1]}`);
      }
    }
  }
  return breaches;
}

// Tarjan's strongly connected components; each component of more than one file (or a file importing
// itself) is a cycle.
export function importCycles(graph) {
  let index = 0;
  const indices = new Map();
  const lowlinks = new Map();
  const stack = [];
  const onStack = new Set();
  const cycles = [];
  const visit = (node) => {
    indices.set(node, index);
    lowlinks.set(node, index);
    index++;
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!indices.has(next)) {
        visit(next);
        lowlinks.set(node, Math.min(lowlinks.get(node), lowlinks.get(next)));
      } else if (onStack.has(next)) {
        lowlinks.set(node, Math.min(lowlinks.get(node), indices.get(next)));
      }
    }
    if (lowlinks.get(node) === indices.get(node)) {
      const component = [];
      let member;
      do {
        member = stack.pop();
        onStack.delete(member);
        component.push(member);
      } while (member !== node);
      if (component.length > 1 || (graph.get(node) ?? []).includes(node)) cycles.push(component.sort());
    }
  };
  for (const node of [...graph.keys()].sort()) if (!indices.has(node)) visit(node);
  return cycles;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const srcDir = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "src"));
  const graph = importGraph(srcDir);
  const problems = [...importCycles(graph).map((cycle) => `import cycle: ${cycle.join(" <-> ")}`), ...layerBreaches(graph)];
  if (problems.length) {
    console.error(`layers: ${problems.length} problem(s) in ${srcDir}`);
    for (const problem of problems) console.error(`  ${problem}`);
    console.error(`layer order, lowest first: ${LAYERS.map(([name]) => name).join(" < ")}`);
    process.exit(1);
  }
  console.log(`layers: ${graph.size} files, no import cycle, no upward import`);
}
