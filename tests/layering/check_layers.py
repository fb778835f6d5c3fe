#!/usr/bin/env python3
"""The layer test: every library's declared dependencies against the layer order.

Reads the listing the build writes at configure time (layers.txt: the layer order, then one line
per library with its folder, its declared dependencies and its sources) and the source tree,
and fails on

- a dependency that points up: a library that depends on one of a later layer;
- a dependency that is declared and unused: no file of the library includes a header of it
  (for the outside libraries, the headers below);
- a header of one library that brings an outside library's header into another library that
  does not declare that outside library (its dependents would all need its headers);
- a README whose Layout table lists the folders in another order than the build.

Usage: check_layers.py LAYERS_FILE SOURCE_DIR
"""
import os
import re
import sys

# What a source includes when it uses an outside library. Libraries not named here (threads,
# the dynamic loader) are used through the standard library and are not checked.
OUTSIDE_HEADERS = {
    "PkgConfig::LZMA": ["lzma.h"],
    "PkgConfig::BUNDLE_LZMA": ["lzma.h"],
    "PkgConfig::TOMCRYPT": ["tomcrypt.h"],
    "PkgConfig::BUNDLE_TOMCRYPT": ["tomcrypt.h"],
    # libtommath serves libtomcrypt as its big-number arithmetic (ltm_desc).
    "PkgConfig::TOMMATH": ["tommath.h", "tomcrypt.h"],
    "PkgConfig::CRYPTO": ["openssl/"],
    "PkgConfig::X11": ["X11/"],
    "PkgConfig::XRANDR": ["X11/extensions/Xrandr.h"],
    "PkgConfig::SYSTEMD": ["systemd/"],
    "PNG::PNG": ["png.h"],
    "CLI11::CLI11": ["CLI/"],
}
OUTSIDE_HEADER_PATTERN = re.compile(
    r'#include\s*<(lzma\.h|tomcrypt\.h|tommath\.h|openssl/|X11/|systemd/|png\.h|curl/|CLI/)')
INCLUDE = re.compile(r'#include\s*[<"]([^>"]+)[>"]')


def read_listing(path):
    layers, libraries = [], {}
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "layers":
                layers = fields[1].split(";")
            elif fields[0] == "library":
                name, folder, deps, sources = fields[1:5]
                libraries[name] = {
                    "folder": folder,
                    "deps": [d for d in deps.split(";") if d and not d.endswith("-NOTFOUND")],
                    "sources": [s for s in sources.split(";") if s],
                }
    return layers, libraries


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return INCLUDE.findall(source.read())


def library_files(source_dir, library):
    """The library's sources and the headers named like them (its public interface)."""
    folder = os.path.join(source_dir, library["folder"])
    files = []
    for source in library["sources"]:
        path = source if os.path.isabs(source) else os.path.join(folder, source)
        files.append(path)
        header = os.path.splitext(path)[0] + ".h"
        if os.path.exists(header):
            files.append(header)
    return files


def header_owners(source_dir, libraries):
    """Maps "folder/name.h" to the libraries it belongs to: the one whose source is named like it,
    else every library of its folder (a header without a source)."""
    owners = {}
    by_folder = {}
    for name, library in libraries.items():
        by_folder.setdefault(library["folder"], []).append(name)
        for path in library_files(source_dir, library):
            if path.endswith(".h"):
                owners[os.path.relpath(path, source_dir)] = [name]
    for folder, names in by_folder.items():
        for entry in os.listdir(os.path.join(source_dir, folder)):
            key = folder + "/" + entry
            if entry.endswith(".h") and key not in owners:
                owners[key] = names
    return owners


def main():
    layers, libraries = read_listing(sys.argv[1])
    source_dir = sys.argv[2]
    rank = {folder: index for index, folder in enumerate(layers)}
    owners = header_owners(source_dir, libraries)
    faults = []

    def own_includes(name, library):
        """What the library's files include, its own headers followed (headers of the folder
        that belong to it, named like one of its sources or without a source)."""
        found, pending = [], list(library_files(source_dir, library))
        walked = set(pending)
        while pending:
            for included in includes_of(pending.pop()):
                found.append(included)
                path = os.path.join(source_dir, included)
                if name in owners.get(included, []) and path not in walked:
                    walked.add(path)
                    pending.append(path)
        return found

    for name, library in sorted(libraries.items()):
        folder = library["folder"]
        used_libraries, used_outside = set(), set()
        for included in own_includes(name, library):
            used_libraries.update(owners.get(included, []))
            used_outside.add(included)
        for dep in library["deps"]:
            if dep in libraries:
                dep_folder = libraries[dep]["folder"]
                if rank[dep_folder] > rank[folder]:
                    faults.append(f"{name} ({folder}/) depends on {dep} ({dep_folder}/), "
                                  "which lies above it")
                if dep not in used_libraries:
                    faults.append(f"{name} ({folder}/) declares {dep} and includes none of its "
                                  "headers")
            elif dep in OUTSIDE_HEADERS:
                wanted = OUTSIDE_HEADERS[dep]
                if not any(h.startswith(w) for h in used_outside for w in wanted):
                    faults.append(f"{name} ({folder}/) declares {dep} and includes none of "
                                  f"{', '.join(wanted)}")

    reach = {}

    def outside_reach(header):
        """The outside headers that including a project header brings along."""
        if header not in reach:
            reach[header] = set()
            path = os.path.join(source_dir, header)
            found = set()
            for included in includes_of(path):
                if OUTSIDE_HEADER_PATTERN.match("#include <" + included):
                    found.add(included)
                elif os.path.exists(os.path.join(source_dir, included)):
                    found |= outside_reach(included)
            reach[header] = found
        return reach[header]

    for name, library in sorted(libraries.items()):
        wanted = [w for d in library["deps"] for w in OUTSIDE_HEADERS.get(d, [])]
        for included in sorted(set(own_includes(name, library))):
            if name in owners.get(included, []):
                continue  # its own header: what it includes is the library's own use
            if not os.path.exists(os.path.join(source_dir, included)):
                continue  # a system header
            for outside in sorted(outside_reach(included)):
                if not any(outside.startswith(w) for w in wanted):
                    faults.append(f"{name} ({library['folder']}/) gets <{outside}> through "
                                  f"{included} without declaring its library")

    readme = os.path.join(source_dir, "README.md")
    with open(readme, encoding="utf-8") as text:
        section = text.read().split("## Layout", 1)[-1].split("\n## ", 1)[0]
    listed = []
    for row in re.findall(r"^\| (`[^|]+`) \|", section, re.MULTILINE):
        listed.extend(re.findall(r"`([a-z_]+)/`", row))
    if listed != layers:
        faults.append("README's Layout table lists " + " ".join(listed) +
                      "; the build's layer order is " + " ".join(layers))

    for fault in faults:
        print("layering: " + fault)
    print(f"layering: {len(libraries)} libraries over {len(layers)} layers, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
