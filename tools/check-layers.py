#!/usr/bin/env python3
"""Checks that each folder depends on what its README says it depends on.

A folder with a README.md (below source/, and tests/support) states its dependencies in a
paragraph that starts with "Depends on:", naming folders as `source/...` and OpenSSL by name.
For each such folder the check compares that line with what the folder really uses:

- includes: the folders of its #include "..." lines must be exactly the folders the line
  names (a folder it names but no longer includes is drift too);
- OpenSSL: it includes <openssl/...> exactly when the line names OpenSSL;
- links: every qel_* library its targets link belongs to a named folder or to one that a
  named folder depends on in turn (by its README), and every named folder whose included
  headers have sources of their own is reached through those links.

A subfolder with a README of its own is a folder of its own; one without belongs to its
parent. It also fails on a cycle: between folders (by their "Depends on:" lines) or between
qel_* libraries (by what their CMake targets link). Prints each difference and exits 1 when
there is any.

  tools/check-layers.py               check this script's tree
  tools/check-layers.py --self-test   check the check on small trees of its own
"""

import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "source")
# Edges of a cycle that the tree carries for a while (none today): the check reports such a
# cycle as known instead of failing on it, and fails when an entry no longer closes a cycle,
# so that an allowance goes with its cycle.
KNOWN_CYCLE_EDGES: set[tuple[str, str]] = set()
CHECKED_EXTRA = ["tests/support"]  # folders outside source/ that are checked too
# Where the targets of a checked folder are defined, when not in the folder itself.
TARGET_FILES = {"tests/support": "tests/CMakeLists.txt"}
TARGET_OWNER = {"qel_test_support": "tests/support"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
OPENSSL_INCLUDE = re.compile(r"^\s*#\s*include\s+<openssl/", re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def readme_folders():
    folders = []
    for dirpath, _, filenames in os.walk(SOURCE):
        if "README.md" in filenames:
            folders.append(os.path.relpath(dirpath, ROOT))
    folders += [f for f in CHECKED_EXTRA if os.path.isfile(os.path.join(ROOT, f, "README.md"))]
    return sorted(folders)


def declared(folder):
    """The folders and whether OpenSSL is named in the README's "Depends on:" paragraph."""
    text = open(os.path.join(ROOT, folder, "README.md"), encoding="utf-8").read()
    match = re.search(r"^Depends on:(.*?)(?:\n\s*\n|\Z)", text, re.M | re.S)
    if match is None:
        return None, False
    line = match.group(1)
    return set(re.findall(r"`(source/[^`]+)`", line)), "OpenSSL" in line


def own_files(folder, folders):
    """The sources of folder, without subfolders that are folders of their own."""
    base = os.path.join(ROOT, folder)
    for dirpath, dirnames, filenames in os.walk(base):
        rel = os.path.relpath(dirpath, ROOT)
        if rel != folder and rel in folders:
            dirnames[:] = []
            continue
        for name in filenames:
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def owner_of(header, folders):
    """The checked folder below source/ that holds an included header, or None."""
    path = "source/" + header
    best = None
    for folder in folders:
        if folder.startswith("source/") and path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def has_sources(header):
    stem = os.path.splitext(os.path.join(SOURCE, header))[0]
    return any(os.path.isfile(stem + suffix) for suffix in (".cpp", ".cc"))


def cmake_targets(folders):
    """Each qel_* library target's folder, and each checked folder's linked qel_* names."""
    library_folder = dict(TARGET_OWNER)
    links = {folder: set() for folder in folders}
    for folder in folders:
        path = os.path.join(ROOT, TARGET_FILES.get(folder, os.path.join(folder, "CMakeLists.txt")))
        if not os.path.isfile(path):
            continue
        text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
        if folder in TARGET_FILES:
            # Only the lines about this folder's own targets.
            own = [t for t, f in TARGET_OWNER.items() if f == folder]
            calls = re.findall(r"target_link_libraries\(\s*(\S+)([^)]*)\)", text)
            for target, args in calls:
                if target in own:
                    links[folder] |= set(re.findall(r"\bqel_\w+", args)) - {"qel_options"}
            continue
        for name in re.findall(r"qel_add_library\(\s*(\w+)", text):
            library_folder["qel_" + name] = folder
        for name in re.findall(r"add_library\(\s*(qel_\w+)", text):
            library_folder[name] = folder
        own_targets = {t for t, f in library_folder.items() if f == folder}
        for call in re.findall(r"(?:qel_add_library|target_link_libraries)\(([^)]*)\)", text):
            links[folder] |= set(re.findall(r"\bqel_\w+", call)) - own_targets - {"qel_options", "qel_key_file"}
    return library_folder, links


def reachable(folder, library_folder, links):
    """The folders whose libraries folder's targets reach, directly or through others."""
    seen = set()
    todo = [library_folder.get(name) for name in links.get(folder, ())]
    while todo:
        current = todo.pop()
        if current is None or current in seen:
            continue
        seen.add(current)
        todo += [library_folder.get(name) for name in links.get(current, ())]
    return seen


def declared_closure(named, readme):
    """named and every folder they depend on in turn, by their READMEs."""
    seen = set()
    todo = list(named)
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        todo += list(readme.get(current, (set(), False))[0] or ())
    return seen


def library_links():
    """Each qel_* library and the qel_* libraries its target links, from the tree's CMake files."""
    graph = {}
    for dirpath, dirnames, filenames in os.walk(ROOT):
        if dirpath == ROOT:  # the build trees and the shared CMake helpers define no library
            dirnames[:] = [d for d in dirnames if d not in ("build", "cmake") and not d.startswith("build-")]
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        if "CMakeLists.txt" not in filenames:
            continue
        text = re.sub(r"#[^\n]*", "", open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8").read())
        for name, args in re.findall(r"\bqel_add_library\(\s*(\w+)([^)]*)\)", text):
            graph.setdefault("qel_" + name, set()).update(re.findall(r"\bqel_\w+", args))
        for name in re.findall(r"\badd_library\(\s*(qel_\w+)", text):
            graph.setdefault(name, set())
        for target, args in re.findall(r"target_link_libraries\(\s*(\S+)([^)]*)\)", text):
            if target in graph:
                graph[target].update(re.findall(r"\bqel_\w+", args))
    return {name: deps - {"qel_options"} for name, deps in graph.items()}


def strongly_connected(graph):
    """The strongly connected parts of graph (Tarjan), each a sorted list of nodes."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            part = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                part.append(top)
                if top == node:
                    break
            parts.append(sorted(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return parts


def find_cycles(graph, allowed=frozenset()):
    """Each strongly connected part of graph that has a cycle once the allowed edges are left
    out, with one of its cycles [a, b, ..., a]: the shortest through the part's first node."""
    edges = {node: {d for d in deps if (node, d) not in allowed} for node, deps in graph.items()}
    cycles = []
    for part in strongly_connected(edges):
        start = part[0]
        if len(part) == 1 and start not in edges.get(start, ()):
            continue
        members = set(part)
        parent = {}
        todo = [start]
        while todo and start not in parent:
            current = todo.pop(0)
            for nxt in sorted(edges.get(current, ())):
                if nxt in members and nxt not in parent:
                    parent[nxt] = current
                    todo.append(nxt)
        path = [start]
        node = parent[start]
        while node != start:
            path.append(node)
            node = parent[node]
        cycles.append((part, [start] + path[:0:-1] + [start]))
    return cycles


def shortest_path(graph, source, target):
    """The shortest path [source, ..., target] along graph's edges, or None."""
    parent = {source: None}
    todo = [source]
    while todo:
        current = todo.pop(0)
        if current == target:
            path = []
            while current is not None:
                path.append(current)
                current = parent[current]
            return path[::-1]
        for nxt in sorted(graph.get(current, ())):
            if nxt not in parent:
                parent[nxt] = current
                todo.append(nxt)
    return None


def cycle_problems(graphs, known_edges):
    """The cycles of each named graph that the known edges do not excuse, and each known edge
    that closes no cycle any more. Prints the excused cycles."""
    problems = []
    for kind, graph in graphs.items():
        for part, cycle in find_cycles(graph, known_edges):
            others = sorted(set(part) - set(cycle))
            problems.append(f"cycle between {kind}: {' -> '.join(cycle)}"
                            + (f" (and through {', '.join(others)})" if others else ""))
    for a, b in sorted(known_edges):
        for kind, graph in graphs.items():
            back = shortest_path(graph, b, a) if b in graph.get(a, ()) else None
            if back is not None:
                print(f"known cycle between {kind}, allowed until it is removed: {' -> '.join([a] + back)}")
                break
        else:
            problems.append(f"known cycle edge {a} -> {b} closes no cycle any more: remove it from KNOWN_CYCLE_EDGES")
    return problems


def use_root(root):
    global ROOT, SOURCE
    ROOT = os.path.abspath(root)
    SOURCE = os.path.join(ROOT, "source")


def check(known_edges):
    """Prints each difference between the READMEs and the code; 1 when there is any, else 0."""
    folders = readme_folders()
    readme = {folder: declared(folder) for folder in folders}
    library_folder, links = cmake_targets(folders)
    for folder in folders:  # links of folders that are not checked still lead somewhere
        links.setdefault(folder, set())
    problems = []
    for folder in folders:
        named, names_openssl = readme[folder]
        if named is None:
            problems.append(f"{folder}: README.md has no 'Depends on:' line")
            continue
        used = set()
        needs_link = set()
        uses_openssl = False
        for path in own_files(folder, folders):
            text = open(path, encoding="utf-8", errors="replace").read()
            uses_openssl = uses_openssl or OPENSSL_INCLUDE.search(text) is not None
            for header in INCLUDE.findall(text):
                owner = owner_of(header, folders)
                if owner is None or owner == folder:
                    continue
                used.add(owner)
                if has_sources(header):
                    needs_link.add(owner)
        for extra in sorted(used - named):
            problems.append(f"{folder}: includes {extra} but its README does not name it")
        for missing in sorted(named - used):
            problems.append(f"{folder}: README names {missing} but nothing includes it")
        if uses_openssl != names_openssl:
            problems.append(f"{folder}: " + ("includes OpenSSL headers but its README does not name OpenSSL"
                                            if uses_openssl else "README names OpenSSL but nothing includes it"))
        allowed = declared_closure(named, readme)
        for name in sorted(links[folder]):
            target_folder = library_folder.get(name)
            if target_folder is not None and target_folder not in allowed:
                problems.append(f"{folder}: links {name} ({target_folder}), which its README does not name, "
                                "not even through the folders it names")
        reached = reachable(folder, library_folder, links)
        for unlinked in sorted(needs_link - reached):
            problems.append(f"{folder}: uses {unlinked} but links none of its libraries")
    folder_graph = {folder: named or set() for folder, (named, _) in readme.items()}
    problems += cycle_problems({"folders": folder_graph, "libraries": library_links()}, known_edges)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} difference(s) between the READMEs and the code")
        return 1
    print(f"layer check: {len(folders)} folders match their READMEs")
    return 0


class SelfTest(unittest.TestCase):
    def test_cycles(self):
        cases = [
            # (graph, allowed edges, cycles reported, one for each strongly connected part)
            ({"a": {"b"}, "b": {"c"}, "c": set()}, set(), []),
            ({"a": {"b"}, "b": {"a"}}, set(), [["a", "b", "a"]]),
            ({"x": {"a"}, "a": {"b"}, "b": {"c"}, "c": {"a", "d"}, "d": set()}, set(), [["a", "b", "c", "a"]]),
            ({"a": {"b", "c"}, "b": {"a"}, "c": {"a"}, "d": {"e"}, "e": {"d"}}, set(), [["a", "b", "a"], ["d", "e", "d"]]),
            ({"a": {"a"}}, set(), [["a", "a"]]),
            ({"a": {"b"}, "b": {"a"}}, {("a", "b")}, []),
            # An allowance excuses the cycles through its edge, not others through the same node.
            ({"a": {"b", "c"}, "b": {"a"}, "c": {"a"}}, {("a", "b")}, [["a", "c", "a"]]),
        ]
        for graph, allowed, cycles in cases:
            with self.subTest(graph=graph, allowed=allowed):
                self.assertEqual([cycle for _, cycle in find_cycles(graph, allowed)], cycles)

    def test_tree(self):
        """Two folders whose READMEs and libraries name each other."""
        files = {
            "source/one/README.md": "Depends on: `source/two`.\n",
            "source/one/CMakeLists.txt": "qel_add_library(one DEPS qel_two)\n",
            "source/one/One.h": "#pragma once\n",
            "source/one/One.cpp": '#include "one/One.h"\n#include "two/Two.h"\n',
            "source/two/README.md": "Depends on: `source/one`.\n",
            "source/two/CMakeLists.txt": "qel_add_library(two)\ntarget_link_libraries(qel_two PUBLIC qel_one)\n",
            "source/two/Two.h": "#pragma once\n",
            "source/two/Two.cpp": '#include "two/Two.h"\n#include "one/One.h"\n',
        }
        cases = [
            # (allowed edges, exit code, lines printed)
            (set(), 1, ["cycle between folders: source/one -> source/two -> source/one",
                        "cycle between libraries: qel_one -> qel_two -> qel_one"]),
            ({("source/two", "source/one"), ("qel_two", "qel_one")}, 0,
             ["known cycle between folders, allowed until it is removed: source/two -> source/one -> source/two",
              "known cycle between libraries, allowed until it is removed: qel_two -> qel_one -> qel_two"]),
            ({("source/two", "source/one"), ("qel_two", "qel_one"), ("qel_one", "qel_three")}, 1,
             ["known cycle edge qel_one -> qel_three closes no cycle any more: remove it from KNOWN_CYCLE_EDGES"]),
        ]
        saved = ROOT
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            use_root(root)
            try:
                for allowed, code, lines in cases:
                    with self.subTest(allowed=allowed):
                        out = io.StringIO()
                        with contextlib.redirect_stdout(out):
                            self.assertEqual(check(allowed), code)
                        for line in lines:
                            self.assertIn(line, out.getvalue().splitlines())
            finally:
                use_root(saved)


def main(argv):
    if argv[1:] == ["--self-test"]:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1
    if len(argv) > 1:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    return check(KNOWN_CYCLE_EDGES)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
