#!/usr/bin/env python3
"""Compares `tarvel inspect` with qpdf on real PDF files.

For every PDF given (files or folders; by default every PDF of the Debian packages
texlive-latex-base-doc and texlive-latex-recommended-doc) it checks that the page count,
the number of outline entries and the number of link annotations in the inspection report
are those qpdf's JSON gives for the same file (or, where qpdf cannot write its JSON for a
file, those `mutool run` reads through MuPDF's object API). Prints one line per difference and a summary;
exits 1 when any file differs.

usage: tools/compare-inspect.py [--tarvel PATH] [FILE_OR_FOLDER...]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

MUTOOL_SCRIPT = r"""
var pdf = new PDFDocument(scriptArgs[0]);
var n = pdf.countPages();
function count(items) { var c = 0; if (!items) return 0;
  for (var i = 0; i < items.length; ++i) c += 1 + count(items[i].down); return c; }
var links = 0, seen = {};
for (var i = 0; i < n; ++i) {
  var annots = pdf.findPage(i).get("Annots");
  if (!annots || !annots.isArray()) continue;
  for (var k = 0; k < annots.length; ++k) {
    var a = annots.get(k);
    if (a.isIndirect()) { var key = a.asIndirect(); if (seen[key]) continue; seen[key] = 1; }
    var sub = a.get("Subtype");
    if (sub && sub.isName() && sub.asName() == "Link") links++;
  }
}
print(n + " " + count(pdf.loadOutline()) + " " + links);
"""


def mutool_counts(path):
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as script:
        script.write(MUTOOL_SCRIPT)
    try:
        out = subprocess.run(["mutool", "run", script.name, path], capture_output=True, text=True, check=False)
    finally:
        os.unlink(script.name)
    return tuple(int(x) for x in out.stdout.split()[:3])


def package_pdfs(packages):
    files = []
    for package in packages:
        out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=False).stdout
        files += [line for line in out.splitlines() if line.endswith(".pdf") and os.path.isfile(line)]
    return sorted(set(files))


def expand(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            for root, _, names in os.walk(path):
                files += [os.path.join(root, n) for n in names if n.lower().endswith(".pdf")]
        else:
            files.append(path)
    return sorted(files)


def count_outline(items):
    return sum(1 + count_outline(item.get("kids", [])) for item in items)


def qpdf_counts(path):
    out = subprocess.run(["qpdf", "--json=2", path], capture_output=True, check=False)
    try:
        data = json.loads(out.stdout)
    except ValueError:
        return mutool_counts(path)
    objects = data["qpdf"][1]

    def value(ref):
        entry = objects.get("obj:" + ref, {})
        return entry.get("value", entry.get("stream", {}).get("dict"))

    def resolve(v):
        seen = 0
        while isinstance(v, str) and v.endswith(" R") and seen < 32:
            v = value(v)
            seen += 1
        return v

    links = 0
    seen_annots = set()
    for page in data["pages"]:
        page_dict = value(page["object"]) or {}
        annots = resolve(page_dict.get("/Annots")) or []
        for annot in annots if isinstance(annots, list) else []:
            if isinstance(annot, str):
                if annot in seen_annots:
                    continue
                seen_annots.add(annot)
            a = resolve(annot)
            if isinstance(a, dict) and a.get("/Subtype") == "/Link":
                links += 1
    return len(data["pages"]), count_outline(data["outlines"]), links


def count_tree(items):
    return sum(1 + count_tree(item["children"]) for item in items)


def tarvel_counts(tool, path):
    out = subprocess.run([tool, "inspect", path], capture_output=True, check=False)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode(errors="replace").strip())
    report = json.loads(out.stdout)
    return len(report["pages"]), count_tree(report["outline"]), len(report["links"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "inspect",
                                                          "libs", "tarvel", "tool", "tarvel"))
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    files = expand(args.paths) if args.paths else package_pdfs(
        ["texlive-latex-base-doc", "texlive-latex-recommended-doc"])
    differing = 0
    for path in files:
        try:
            ours = tarvel_counts(args.tarvel, path)
        except RuntimeError as e:
            print(f"{path}: tarvel failed: {e}")
            differing += 1
            continue
        theirs = qpdf_counts(path)
        if ours != theirs:
            differing += 1
            print(f"{path}: pages/outline/links tarvel {ours} qpdf {theirs}")
    print(f"{len(files)} files, {differing} differ")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
