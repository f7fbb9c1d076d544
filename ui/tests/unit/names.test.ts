import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import * as names from "../../src/platform/names";

const SRC = join(__dirname, "../../src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? sources(full) : /\.tsx?$/.test(name) ? [full] : [];
  });
}

describe("storage keys and window events", () => {
  it("no two features share a name", () => {
    const values = Object.values(names).flatMap((value) => (typeof value === "string" ? [value] : Object.values(value)));
    const repeated = values.filter((value, index) => values.indexOf(value) !== index);
    expect(repeated).toEqual([]);
  });

  it("are written only in the one list", () => {
    const elsewhere = sources(SRC)
      .filter((file) => !file.endsWith(join("platform", "names.ts")))
      .flatMap((file) => (readFileSync(file, "utf8").match(/["'`]mirelo-zandit[.:][^"'`]*/g) ?? []).map((text) => `${relative(SRC, file)}: ${text}`));
    expect(elsewhere).toEqual([]);
  });
});
