"""Fails when a folder includes a header of a library its own library does not link.

The floors, lowest first; a folder links only floors below its own:
  0  platform/machine       the adapter, frame clock, Machine interface, keyboard codes, cp437
     platform/command_line  the command line
  1  platform/dos           files, command interpreter, archiver            (machine)
  2  platform/door          the BBS door's drop file                        (dos, command_line)
     platform/headless      the machine in virtual time, for tests and tools (machine, dos)
     the program            console/ flow/ applications/ art/               (machine)
     platform/web           the web page's front end, its executable's start
                                                          (machine, dos, command_line)
  3  platform/terminal      the terminal front end and the executable's start
                                                          (machine, dos, door, command_line)

The links are the build's own: each argument after the source root is
LIBRARY=FOLDER,FOLDER:LINKED,LINKED as the CMake files note them. A link cycle fails
too, so no folder can reach one above it.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
# Top-level folders of our own sources: an include that starts with one of them must
# name a folder some library holds.
SOURCE_ROOTS = {"console", "flow", "applications", "art", "platform",
                "tests", "tools", "bench", "fuzz", "web"}


def read_floors(arguments):
    folders, links = {}, {}
    for argument in arguments:
        name, rest = argument.split("=", 1)
        folder_list, link_list = rest.split(":", 1)
        links[name] = [link for link in link_list.split(",") if link]
        for folder in folder_list.split(","):
            folders[folder] = name
    return folders, links


def reachable(links, name):
    """The libraries name links, directly or not; None when a cycle leads back to it."""
    seen, stack = set(), list(links.get(name, []))
    while stack:
        library = stack.pop()
        if library == name:
            return None
        if library not in seen:
            seen.add(library)
            stack.extend(links.get(library, []))
    return seen


def owner(folders, included):
    """The folder of ours an include names (the longest that fits), or None."""
    best = None
    for folder in folders:
        if included.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    root, arguments = sys.argv[1], sys.argv[2:]
    folders, links = read_floors(arguments)
    faults = []
    for folder in sorted(folders):
        if not os.path.isdir(os.path.join(root, folder)):
            faults.append(f"{folder}: noted in the build, but there is no such folder")
    platform = os.path.join(root, "platform")
    for entry in sorted(os.listdir(platform)):
        if os.path.isdir(os.path.join(platform, entry)) and f"platform/{entry}" not in folders:
            faults.append(f"platform/{entry}: no library holds this folder")
    for folder, library in sorted(folders.items()):
        allowed = reachable(links, library)
        if allowed is None:
            faults.append(f"{library}: its links lead back to itself")
            continue
        allowed.add(library)
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(directory, file)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as source:
                    for included in INCLUDE.findall(source.read()):
                        if included.split("/", 1)[0] not in SOURCE_ROOTS or "/" not in included:
                            continue
                        target = owner(folders, included)
                        if target is None:
                            faults.append(f"{shown}: includes {included}, which no library holds")
                        elif folders[target] not in allowed:
                            faults.append(f"{shown}: includes {included} of {folders[target]}, "
                                          f"which {library} does not link")
    for fault in faults:
        print(fault)
    if not folders:
        print("no folders were given")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
