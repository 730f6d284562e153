#!/usr/bin/env node
// Builds the import graph between the top-level folders of ui/src and fails
// when it has a cycle. Folders are meant to depend one way: views and areas
// on top, then the feature folders, then shared rules, types and the bridge.
// A cycle means a piece both sides need lives in one of them; it belongs in
// a folder further down. Each edge of a cycle is printed with the files that
// make it, so the move to make is plain from the message.
//
//   node scripts/folder-cycles.mjs [src folder]
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAst } from "rolldown/parseAst";

const sourceExtensions = [".ts", ".tsx", ".mts", ".js", ".mjs"];
const langOf = (file) => (file.endsWith(".tsx") ? "tsx" : file.endsWith(".ts") || file.endsWith(".mts") ? "ts" : "js");
// Files straight in src (the entry points) form a folder of their own.
export const rootFolder = "(src)";

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (sourceExtensions.includes(extname(name))) out.push(path);
  }
  return out;
}

// Every module a file names: static imports and re-exports (type-only ones
// too, since a shared type is as much a dependency as a shared rule), dynamic
// imports, worker URLs and the modules a test replaces with vi.mock.
export function specifiers(text, lang) {
  const found = [];
  const literal = (node) => (node?.type === "Literal" && typeof node.value === "string" ? node.value : null);
  const visit = (node) => {
    if (Array.isArray(node)) return node.forEach(visit);
    if (node === null || typeof node !== "object") return;
    let spec = null;
    switch (node.type) {
      case "ImportDeclaration":
      case "ExportNamedDeclaration":
      case "ExportAllDeclaration":
      case "ImportExpression":
        spec = literal(node.source);
        break;
      case "NewExpression":
        if (node.callee?.name === "URL" && node.arguments[1]?.object?.type === "MetaProperty") spec = literal(node.arguments[0]);
        break;
      case "CallExpression":
        if (node.callee?.type === "MemberExpression" && node.callee.object?.name === "vi" && /^(do)?[mM]ock$/.test(node.callee.property?.name ?? "")) {
          spec = literal(node.arguments[0]);
        }
        break;
    }
    if (spec !== null) found.push(spec);
    for (const key of Object.keys(node)) if (key !== "type" && typeof node[key] === "object") visit(node[key]);
  };
  visit(parseAst(text, { lang }).body);
  return found;
}

// A specifier may name a folder (its index module) as well as a file.
function folderOf(src, path) {
  const parts = relative(src, path).split(sep);
  if (parts.length > 1) return parts[0];
  return existsSync(path) && statSync(path).isDirectory() ? parts[0] : rootFolder;
}

// folder -> folder -> [[from file, to specifier]]
export function folderGraph(src) {
  const graph = new Map();
  for (const file of sourceFiles(src)) {
    const from = folderOf(src, file);
    for (const spec of specifiers(readFileSync(file, "utf8"), langOf(file))) {
      if (!spec.startsWith(".")) continue;
      const target = resolve(dirname(file), spec);
      if (relative(src, target).startsWith("..")) continue;
      const to = folderOf(src, target);
      if (to === from) continue;
      if (!graph.has(from)) graph.set(from, new Map());
      const edges = graph.get(from);
      if (!edges.has(to)) edges.set(to, []);
      const list = edges.get(to);
      const edge = [relative(src, file), spec];
      if (!list.some(([f, s]) => f === edge[0] && s === edge[1])) list.push(edge);
    }
  }
  return graph;
}

// Strongly connected components with more than one folder (Tarjan).
export function cycles(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const components = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)?.keys() ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1) components.push(component.sort());
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return components;
}

export function report(graph, components) {
  const lines = [];
  for (const component of components) {
    lines.push(`cycle among folders: ${component.join(", ")}`);
    const members = new Set(component);
    for (const from of component) {
      for (const [to, edges] of [...(graph.get(from) ?? new Map())].sort()) {
        if (!members.has(to)) continue;
        lines.push(`  ${from} -> ${to}`);
        for (const [file, spec] of edges) lines.push(`    ${file} imports ${spec}`);
      }
    }
  }
  return lines.join("\n");
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "src"));
  const graph = folderGraph(src);
  const found = cycles(graph);
  if (found.length > 0) {
    console.error(report(graph, found));
    console.error(`${found.length} folder cycle(s) in ${src}`);
    process.exit(1);
  }
  console.log(`no folder cycles among ${graph.size} importing folders in ${src}`);
}
