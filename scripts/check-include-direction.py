#!/usr/bin/env python3
"""Fails when a dependency between the C++ files of the tree points outward or runs in a ring.

Layers, innermost first: common, core, database, migration, services, web, modules, shell,
main, tools (src/<layer>, migration/, tools/). A file may depend on its own layer and the
layers its row allows. A dependency is an #include, quoted or angled, that names a file of the
tree or a layer's folder, or a forward declaration of a type that only outer layers define.
Rings are refused at every level: between sibling folders (two modules, two folders of one
module) and between files of one folder.
Usage: check-include-direction.py ROOT   (the checkout: ROOT/src, ROOT/migration, ROOT/tools)
"""
import re
import sys
from pathlib import Path, PurePosixPath

INNER = ("common", "core", "database")
ALLOWED = {
    "common": {"common"},
    "core": {"common", "core"},
    "database": {"common", "core", "database"},
    "migration": {*INNER, "migration"},
    "services": {*INNER, "services"},
    "web": {"common", "core", "services", "web"},
    "modules": {*INNER, "services", "modules"},
    "shell": {"common", "core", "web", "shell"},
    # The composition root sees every layer; the developer tools sit on top of it.
    "main": {*INNER, "migration", "services", "web", "modules", "shell", "main"},
    "tools": None,
}
TOP_FOLDERS = ("src", "migration", "tools")
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".ipp", ".inc", ".tpp"}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^">\n]+)[">]', re.M)
ATTRIBUTE = r"(?:\[\[[^\]]*\]\]\s*)?"
FORWARD = re.compile(r"(?<![\w:])(friend\s+)?(?:class|struct|union)\s+" + ATTRIBUTE + r"([A-Za-z_]\w*)\s*;")
DEFINITION = re.compile(r"(?<![\w:])(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+" + ATTRIBUTE +
                        r"([A-Za-z_]\w*)(?:\s+final)?\s*(?::(?!:)[^;{]*)?\{"
                        r"|(?<![\w:])using\s+([A-Za-z_]\w*)\s*=")
NAMESPACE_OPENER = re.compile(r'(?:\bnamespace\b[\w:\s]*|\bextern\s*"[^"\n]*"\s*)$')


def blank(text):
    return re.sub(r"[^\n]", " ", text)


def strip_comments(text, keep_strings):
    """The text with comments (and, unless kept, the insides of string and character literals)
    blanked; newlines stay, so line numbers and line-anchored directives still hold."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(blank(text[i:j]))
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
        elif text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            paren = text.find("(", i + 2)
            end = text.find(")" + text[i + 2:paren] + '"', paren) if paren >= 0 else -1
            j = n if end < 0 else end + paren - i
            out.append(text[i:j] if keep_strings else '"' + blank(text[i + 1:j - 1]) + '"')
        elif c == '"' or (c == "'" and not (i and text[i - 1].isalnum())):  # 1'000 is a number
            j = i + 1
            while j < n and text[j] not in (c, "\n"):
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j] if keep_strings else c + blank(text[i + 1:j - 1]) + c)
        else:
            j = i + 1
            out.append(c)
        i = j
    return "".join(out)


def namespace_scope(code):
    """For each position of `code`, whether it lies at namespace scope: a declaration inside a
    class or function names a nested or local type, never an outer layer's."""
    flags, stack, statement = bytearray(len(code)), [], 0
    for i, c in enumerate(code):
        flags[i] = all(stack)
        if c == "{":
            stack.append(bool(NAMESPACE_OPENER.search(code[statement:i])))
        elif c == "}" and stack:
            stack.pop()
        if c in "{};":
            statement = i + 1
    return flags


def layer_of(rel):
    parts = rel.parts
    if parts[0] == "src":
        return parts[1] if len(parts) > 2 else None
    return parts[0]


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = {}  # path relative to the root -> text
        for top in TOP_FOLDERS:
            for path in sorted((root / top).rglob("*")):
                if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                    rel = PurePosixPath(path.relative_to(root).as_posix())
                    self.files[rel] = path.read_text(encoding="utf-8", errors="replace")

    def resolve(self, including, quoted, target):
        """The tree file an include names, or None. A quoted name looks beside the including
        file first; both kinds then look in src/ and the root (the build's include folders)."""
        bases = ([including.parent] if quoted else []) + [PurePosixPath("src"), PurePosixPath(".")]
        for base in bases:
            parts = []
            for part in (base / target).parts:
                if part == "..":
                    if not parts:
                        break
                    parts.pop()
                elif part != ".":
                    parts.append(part)
            else:
                candidate = PurePosixPath(*parts) if parts else None
                if candidate in self.files:
                    return candidate
        return None


def layer_named(target):
    """The layer an include names by its first folder when it names no file of the tree."""
    parts = PurePosixPath(target).parts
    if len(parts) > 2 and parts[0] == "src":
        parts = parts[1:]
    return parts[0] if len(parts) > 1 and parts[0] in ALLOWED else None


def sibling_edge(a, b):
    """The two siblings of one folder that an include from file `a` to file `b` ties: the first
    entries below their common folder (a folder with a trailing slash, or the file itself).
    The layers are the top folders, wherever they sit (src/core, migration)."""
    def logical(rel):
        return rel.parts[1:] if rel.parts[0] == "src" else rel.parts

    pa, pb = logical(a), logical(b)
    k = 0
    while k < min(len(pa), len(pb)) - 1 and pa[k] == pb[k]:
        k += 1

    def name(parts):
        prefix = "" if parts[0] in ("migration", "tools") else "src/"
        return prefix + "/".join(parts[:k + 1]) + ("/" if k + 1 < len(parts) else "")

    return name(pa), name(pb)


def find_ring(edges):
    """The first ring of a directed graph (node -> set of nodes) as a closed path, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                ring = visit(nxt)
                if ring:
                    return ring
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            ring = visit(node)
            if ring:
                return ring
    return None


def tangles(edges):
    """The strongly connected parts of more than one node (Tarjan), each a set of nodes."""
    index, low, on_stack, stack, parts = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            part = set()
            while not part or member != node:
                member = stack.pop()
                on_stack.discard(member)
                part.add(member)
            if len(part) > 1:
                parts.append(part)

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return parts


def rings(edges):
    """One ring through each tangle, so every separate tangle gets named."""
    found = []
    for part in tangles(edges):
        found.append(find_ring({node: edges.get(node, set()) & part for node in part}))
    return sorted(found)


def check(root):
    tree = Tree(root)
    faults = []
    edges, witness = {}, {}
    owners = {}  # type name -> the layers that define it at namespace scope
    code_of = {}
    for rel, text in tree.files.items():
        layer = layer_of(rel)
        if layer not in ALLOWED:
            faults.append(f"{rel}: folder {rel.parts[1] if rel.parts[0] == 'src' else rel.parts[0]} "
                          "has no place in the layers")
            continue
        code = code_of[rel] = strip_comments(text, keep_strings=False)
        scope = namespace_scope(code)
        for match in DEFINITION.finditer(code):
            if scope[match.start()]:
                owners.setdefault(match.group(1) or match.group(2), set()).add(layer)

    for rel, code in code_of.items():
        layer = layer_of(rel)
        allowed = ALLOWED[layer]
        directives = strip_comments(tree.files[rel], keep_strings=True)
        for match in INCLUDE.finditer(directives):
            quoted, target = match.group(1) == '"', match.group(2).strip()
            found = tree.resolve(rel, quoted, target)
            their_layer = layer_of(found) if found else layer_named(target)
            if their_layer is None:
                continue  # a system or generated header
            if found and found != rel:
                a, b = sibling_edge(rel, found)
                edges.setdefault(a, set()).add(b)
                witness.setdefault((a, b), f"{rel} includes {found}")
            if allowed is not None and their_layer not in allowed:
                line = directives.count("\n", 0, match.start()) + 1
                faults.append(f"{rel}:{line}: includes {target} ({layer} may not depend on {their_layer})")

        if allowed is None:
            continue
        scope = namespace_scope(code)
        for match in FORWARD.finditer(code):
            defined = owners.get(match.group(2), set())
            if match.group(1) or not scope[match.start()] or not defined or defined & allowed:
                continue  # a friend, a nested type, or a type the layer may know
            outer = ", ".join(sorted(defined))
            line = code.count("\n", 0, match.start()) + 1
            faults.append(f"{rel}:{line}: declares {match.group(2)}, a type of {outer} "
                          f"({layer} may not depend on {outer})")

    for ring in rings(edges):
        ties = "; ".join(witness[(a, b)] for a, b in zip(ring, ring[1:]))
        faults.append(f"includes run in a ring: {' -> '.join(ring)} ({ties})")
    return faults


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    if not (root / "src").is_dir():
        print(f"{root}: no src folder here; give the checkout's root")
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    sys.exit(main())
