#!/usr/bin/env python3
"""Fails when an include under src/ points outward.

Layers, innermost first: common, core, database, services, web, modules, shell, main. A file
may include its own layer and the layers its row allows; modules may include each other but
never in a ring. Usage: check-include-direction.py SRC_DIR
"""
import re
import sys
from pathlib import Path

ALLOWED = {
    "common": {"common"},
    "core": {"common", "core"},
    "database": {"common", "core", "database", "migration"},
    "services": {"common", "core", "database", "services"},
    "web": {"common", "core", "services", "web"},
    "modules": {"common", "core", "database", "services", "modules"},
    "shell": {"common", "core", "web", "shell"},
    "main": None,  # the composition root sees everything
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(parts):
    return parts[1] if len(parts) > 1 and parts[0] == "modules" else None


def find_ring(edges):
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


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    faults = []
    module_edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(src).parts
        layer = rel[0]
        if layer not in ALLOWED:
            faults.append(f"{path}: folder {layer} has no place in the layers")
            continue
        allowed = ALLOWED[layer]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            parts = Path(target).parts
            if allowed is not None and parts[0] not in allowed:
                faults.append(f"{path}: includes {target} ({layer} may not depend on {parts[0]})")
            mine, theirs = module_of(rel), module_of(parts)
            if mine and theirs and mine != theirs:
                module_edges.setdefault(mine, set()).add(theirs)
    ring = find_ring(module_edges)
    if ring:
        faults.append("modules include each other in a ring: " + " -> ".join(ring))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
