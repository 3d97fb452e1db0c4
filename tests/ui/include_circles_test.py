#!/usr/bin/env python3
"""Fails when modules under a source folder include each other in a circle.

A module is a header with its sources: ui/search_window.h with
ui/search_window.cpp, and ui/transcription_window.h with
ui/transcription_window_edit.cpp and the other sources named after it that
have no header of their own. A module depends on every module whose header
one of its files includes.

Usage: include_circles_test.py SRC FOLDER [--pending FROM TO]...
An edge given with --pending is one already known to close a circle and not
broken yet; it is left out, and named when it no longer exists.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_graph(src, folder):
    files, headers = [], set()
    for root, _, names in os.walk(os.path.join(src, folder)):
        for name in names:
            if name.endswith((".h", ".cpp")):
                path = os.path.relpath(os.path.join(root, name), src)
                files.append(path)
                if name.endswith(".h"):
                    headers.add(path[:-2])
    owner = {}
    for path in files:
        stem = os.path.splitext(path)[0]
        while stem not in headers and "_" in os.path.basename(stem):
            stem = stem.rsplit("_", 1)[0]
        owner[path] = stem if stem in headers else os.path.splitext(path)[0]
    edges = {}
    for path in files:
        with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
            for included in INCLUDE.findall(f.read()):
                there = owner.get(included)
                if there and there != owner[path]:
                    edges.setdefault(owner[path], set()).add(there)
    return edges


def circles(edges):
    """Groups of modules that reach each other (Tarjan's strongly connected components)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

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
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    src, folder, rest = argv[1], argv[2], argv[3:]
    pending = []
    while rest[:1] == ["--pending"] and len(rest) >= 3:
        pending.append((rest[1], rest[2]))
        rest = rest[3:]
    edges = read_graph(src, folder)
    failed = False
    for a, b in pending:
        if b not in edges.get(a, ()):
            print(f"{a} no longer includes {b}: drop it from the pending list.")
            failed = True
        edges.get(a, set()).discard(b)
    for group in circles(edges):
        members = set(group)
        print("Modules that include each other in a circle:")
        for a in group:
            for b in sorted(edges.get(a, ())):
                if b in members:
                    print(f"  {a} includes {b}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
