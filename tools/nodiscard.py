#!/usr/bin/env python3
"""Marks functions that return a result [[nodiscard]], so that a caller who drops an error fails
the build (-Werror).

A result is a std::expected, any alias of it declared in the files scanned (found by itself), a
std::optional, or a type named with --type. The first declaration of each such function gets the
attribute: the declaration in a header, or the definition where no header declares the name.
Functions defined inside classes, templates and anonymous namespaces count alike; lambdas do not.

  tools/nodiscard.py [--check] [--type NAME]... [--except NAME]... [--skip PATH]... PATH...

PATH is a file or a folder (its .hpp, .h and .cpp files). --check only lists the declarations
that lack the attribute and exits 1 when there are any. --except names a function whose value
may be dropped (a removal that also hands back what it removed; `remove` always is). Run clang-format on the changed files
afterwards, then build with warnings as errors to find the callers that drop a result.
"""

import argparse
import pathlib
import re
import sys

SPECIFIERS = r"(?:(?:static|inline|virtual|friend|constexpr|explicit)\s+)*"
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:std::)?expected\s*<")
NAME = re.compile(r"\s*((?:[A-Za-z_]\w*::)*(?:operator\s*\S+?|~?[A-Za-z_]\w*))\s*\(")


def sources(paths, skips):
    out = []
    for p in paths:
        p = pathlib.Path(p)
        files = [p] if p.is_file() else sorted(
            f for f in p.rglob("*") if f.suffix in (".hpp", ".h", ".cpp") and f.is_file())
        for f in files:
            if not any(str(f).startswith(s.rstrip("/")) for s in skips):
                out.append(f)
    return out


def balanced_end(text, start):
    """Index just past the <...> that opens at text[start], or -1."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "<":
            depth += 1
        elif text[i] == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif text[i] in ";{}()":
            return -1
    return -1


def result_declaration(line, types):
    """(indent length, function name, marked) when the line starts a function returning a result:
    the attribute goes after the indent, before any specifier."""
    m = re.match(r"(\s*)(\[\[nodiscard\]\]\s*)?" + SPECIFIERS, line)
    if re.search(r"\bfriend\b", m.group(0)):
        return None  # the attribute belongs on the function's own declaration, not a friend's
    rest_at = m.end()
    rest = line[rest_at:]
    # A type named through its namespace (core::Result, quilo::ipc::CmdResult) is the same type.
    qualifier = re.match(r"(?:::)?(?:[A-Za-z_]\w*::)+", rest)
    if qualifier and not rest.startswith("std::"):
        rest_at += qualifier.end()
        rest = line[rest_at:]
    for t in types:
        if not rest.startswith(t):
            continue
        end = len(t)
        if end < len(rest) and (rest[end].isalnum() or rest[end] == "_"):
            continue
        if end < len(rest) and rest[end] == "<":
            end = balanced_end(rest, end)
            if end < 0:
                return None
        name = NAME.match(rest, end)
        if name is None or name.start(1) == end:  # a type must be followed by a space and a name
            return None
        return len(m.group(1)), name.group(1), m.group(2) is not None
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("paths", nargs="+")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--type", action="append", default=[], dest="types")
    ap.add_argument("--except", action="append", default=["remove"], dest="exceptions")
    ap.add_argument("--skip", action="append", default=[])
    args = ap.parse_args()

    files = sources(args.paths, args.skip)
    texts = {f: f.read_text() for f in files}
    types = {"std::expected", "std::optional", *args.types}
    for text in texts.values():
        types.update(ALIAS.findall(text))
    types = sorted(types, key=len, reverse=True)

    declared_in_headers = set()
    for f, text in texts.items():
        if f.suffix != ".cpp":
            for line in text.splitlines():
                if found := result_declaration(line, types):
                    declared_in_headers.add(found[1].split("::")[-1])

    missing = 0
    for f, text in texts.items():
        lines = text.splitlines(keepends=True)
        changed = False
        for i, line in enumerate(lines):
            found = result_declaration(line, types)
            if found is None or line.lstrip().startswith("//"):
                continue
            at, name, marked = found
            if marked or name.split("::")[-1] in args.exceptions:
                continue
            if i > 0 and lines[i - 1].rstrip().endswith("[[nodiscard]]"):
                continue
            if f.suffix == ".cpp" and ("::" in name or name in declared_in_headers):
                continue  # a later declaration: the first one carries the attribute
            missing += 1
            if args.check:
                print(f"{f}:{i + 1}: {name} returns a result without [[nodiscard]]")
            else:
                lines[i] = line[:at] + "[[nodiscard]] " + line[at:]
                changed = True
        if changed:
            f.write_text("".join(lines))
    if args.check and missing:
        return 1
    if not args.check:
        print(f"marked {missing} declarations", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
