// No module of the frontend imports itself back through others: a circle makes the load order
// decide which side sees the other half-initialised, and hides which module is the leaf.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const SOURCE_FOLDERS = ["app", "routes", "shared"];
const EXTENSIONS = [".ts", ".tsx"];

type Graph = Map<string, Set<string>>;

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return EXTENSIONS.some((ext) => name.endsWith(ext)) ? [path] : [];
  });
}

// Every module a file names: static imports and re-exports (type-only ones too, since they
// tie the files just the same) and import() with a literal name.
function importedNames(text: string): string[] {
  const code = text.replace(/\/\*[\s\S]*?\*\/|(^|[^:\\])\/\/.*$/gm, "$1");
  const names: string[] = [];
  const patterns = [/\b(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]*?\s+from\s+)?["']([^"']+)["']/g, /\bimport\(\s*["']([^"']+)["']\s*\)/g];
  for (const pattern of patterns) for (const match of code.matchAll(pattern)) names.push(match[1]);
  return names;
}

function resolveImport(from: string, name: string, files: Set<string>): string | null {
  if (!name.startsWith(".")) return null; // a package
  const base = resolve(dirname(from), name);
  const candidates = [base, ...EXTENSIONS.map((ext) => base + ext), ...EXTENSIONS.map((ext) => join(base, "index" + ext))];
  return candidates.find((c) => files.has(c)) ?? null;
}

function frontendGraph(): Graph {
  const files = new Set(SOURCE_FOLDERS.flatMap((folder) => sourceFiles(join(ROOT, folder))));
  const graph: Graph = new Map();
  for (const file of files) {
    const targets = new Set<string>();
    for (const name of importedNames(readFileSync(file, "utf8"))) {
      const target = resolveImport(file, name, files);
      if (target) targets.add(relative(ROOT, target));
    }
    graph.set(relative(ROOT, file), targets);
  }
  return graph;
}

// One circle through each tangle of the graph (its strongly connected parts, Tarjan), as a
// closed path, so a failure names the files to untie.
function circles(graph: Graph): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const parts: Set<string>[] = [];
  const visit = (node: string) => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(node, Math.min(low.get(node)!, low.get(next)!));
      } else if (onStack.has(next)) {
        low.set(node, Math.min(low.get(node)!, index.get(next)!));
      }
    }
    if (low.get(node) !== index.get(node)) return;
    const part = new Set<string>();
    let member: string;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      part.add(member);
    } while (member !== node);
    const selfImport = graph.get(node)?.has(node) ?? false;
    if (part.size > 1 || selfImport) parts.push(part);
  };
  for (const node of [...graph.keys()].sort()) if (!index.has(node)) visit(node);

  return parts.map((part) => {
    // Walk inside the tangle from its first node until a node repeats.
    const start = [...part].sort()[0];
    const path = [start];
    for (;;) {
      const next = [...(graph.get(path[path.length - 1]) ?? [])].filter((n) => part.has(n)).sort()[0];
      const seen = path.indexOf(next);
      if (seen >= 0) return [...path.slice(seen), next];
      path.push(next);
    }
  });
}

describe("the import graph", () => {
  it.each([
    ["a two-file circle", { a: ["b"], b: ["a"] }, [["a", "b", "a"]]],
    ["a circle behind a leaf", { a: ["b"], b: ["c"], c: ["b", "d"], d: [] }, [["b", "c", "b"]]],
    ["two separate circles", { a: ["b"], b: ["a"], c: ["d"], d: ["c"] }, [["a", "b", "a"], ["c", "d", "c"]]],
    ["a file importing itself", { a: ["a"] }, [["a", "a"]]],
    ["a diamond is no circle", { a: ["b", "c"], b: ["d"], c: ["d"], d: [] }, []],
  ])("%s", (_name, edges, expected) => {
    const graph: Graph = new Map(Object.entries(edges).map(([k, v]) => [k, new Set(v)]));
    expect(circles(graph).sort()).toEqual(expected);
  });

  it("reads every kind of import a module writes", () => {
    const text = [
      'import { invoke } from "./bridge";',
      'import type { BatteryData } from "./records/battery";',
      "import {\n  a,\n  type B,\n} from '../query/keys';",
      'export type { AiModel } from "./records/models";',
      'export * from "./errors";',
      'import "./theme.css";',
      'const page = () => import("./routes/page");',
      '// import { old } from "./old";',
      '/* import { older } from "./older"; */',
      'const url = "https://example.invalid/x"; import { z } from "./z";',
    ].join("\n");
    expect(importedNames(text).sort()).toEqual(
      ["../query/keys", "./bridge", "./errors", "./records/battery", "./records/models", "./routes/page", "./theme.css", "./z"].sort(),
    );
  });

  it("has no circle in the frontend, and the command catalogue imports no feature module", () => {
    const graph = frontendGraph();
    expect(graph.get("shared/commands.ts")).toBeDefined();
    expect(circles(graph)).toEqual([]);
    for (const target of graph.get("shared/commands.ts")!) {
      expect(target === "shared/bridge.ts" || target.startsWith("shared/records/") || target === "shared/robots/records.ts").toBe(true);
    }
  });
});
