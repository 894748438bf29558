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
parent. Prints each difference and exits 1 when there is any.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "source")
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


def main():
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
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} difference(s) between the READMEs and the code")
        return 1
    print(f"layer check: {len(folders)} folders match their READMEs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
