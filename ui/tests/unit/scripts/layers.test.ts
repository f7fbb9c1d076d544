import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error plain node script without types
import { importCycles, importGraph, layerBreaches } from "../../../scripts/layers.mjs";

let root: string | null = null;

function tree(files: Record<string, string>): string {
  root = mkdtempSync(join(tmpdir(), "layers-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

afterEach(() => {
  if (root) rmSync(root, { recursive: true, force: true });
  root = null;
});

describe("the import layer check", () => {
  it.each([
    [
      "a screen using services, the kit and the platform",
      { "coach/a.ts": 'import "../services/s"; import { k } from "../kit/k"; import("../platform/p");', "services/s.ts": "", "kit/k.ts": "", "platform/p.ts": "" },
      [],
    ],
    ["settings using the provider wizard", { "settings/a.ts": 'import { w } from "../providers/w";', "providers/w.ts": "" }, []],
    [
      "a text table registered by the frame",
      {
        "shell/screenTexts.ts": 'const x = () => import("../coach/texts");',
        "coach/texts.ts": 'import type { R } from "../services/i18n/rows";',
        "services/i18n/rows.ts": "",
      },
      [],
    ],
    [
      "localisation reaching up for a screen's text table",
      { "services/i18n/screens.ts": 'const x = () => import("../../coach/texts");', "coach/texts.ts": "" },
      ["services/i18n/screens.ts imports coach/texts.ts: services is below screens"],
    ],
    [
      "services reaching the frame",
      { "services/s.ts": 'import { x } from "../shell/x";', "shell/x.ts": "" },
      ["services/s.ts imports shell/x.ts: services is below frame"],
    ],
    [
      "the platform reaching services by a type",
      { "platform/p.ts": 'import type { T } from "../services/s";', "services/s.ts": "" },
      ["platform/p.ts imports services/s.ts: platform is below services"],
    ],
    [
      "the kit reaching a screen lazily",
      { "kit/k.tsx": 'const C = lazy(() => import("../coach/C"));', "coach/C.tsx": "" },
      ["kit/k.tsx imports coach/C.tsx: kit is below screens"],
    ],
    [
      "one screen using another",
      { "history/h.ts": 'export { x } from "../coach/x";', "coach/x.ts": "" },
      ["history/h.ts imports coach/x.ts: screen history uses screen coach"],
    ],
    [
      "a text table reaching another screen",
      { "coach/texts.ts": 'import { x } from "../history/texts";', "history/texts.ts": "" },
      ["coach/texts.ts imports history/texts.ts: screen coach uses screen history"],
    ],
    [
      "a folder with no layer",
      { "misc/m.ts": "", "shell/a.ts": 'import "../misc/m";' },
      ['misc/m.ts: folder "misc" has no layer (add it to LAYERS)', 'shell/a.ts imports misc/m.ts: folder "misc" has no layer'],
    ],
  ])("%s", (_name, files, expected) => {
    expect(layerBreaches(importGraph(tree(files)))).toEqual(expected);
  });

  it("names each import cycle, however far round, and ignores commented-out imports", () => {
    const graph = importGraph(
      tree({
        "coach/a.ts": 'import { b } from "./b";',
        "coach/b.tsx": 'import { c } from "./c";\n// import { a } from "./a";',
        "coach/c.ts": 'import { a } from "./a";',
        "coach/d.ts": 'import { a } from "./a";\n/* import { d } from "./d"; */',
        "coach/self.ts": 'import { s } from "./self";',
      }),
    );
    expect(importCycles(graph)).toEqual([["coach/a.ts", "coach/b.tsx", "coach/c.ts"], ["coach/self.ts"]]);
  });
});
