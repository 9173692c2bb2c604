#!/usr/bin/env bash
# Typesets the test papers (one per bibliography style, all citing library.bib) and keeps
# their PDFs, their .bbl files and their page text as pages.py reads it (pdftotext's words in
# reading order, column by column). Needs the packages of the dev script's paper_packages
# list:
#   libs/ingest/tests/data/papers/make.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# style, layout name, class options, packages
papers=(
  "plain numbered onecolumn,11pt -"
  "ieeetr numbered twocolumn,10pt -"
  "alpha label onecolumn,11pt -"
  "plainnat author-year twocolumn,10pt natbib"
  "apalike author-year onecolumn,11pt -"
  "unsrtnat numbered onecolumn,10pt numbers:natbib"
)
for entry in "${papers[@]}"; do
  read -r style layout options packages <<<"$entry"
  pkg=""
  case "$packages" in
    -) ;;
    *:*) pkg="\\usepackage[${packages%%:*}]{${packages#*:}}" ;;
    *) pkg="\\usepackage{$packages}" ;;
  esac
  name="$style"
  sed -e "s/@CLASSOPT@/$options/" -e "s/@STYLE@/$style/" -e "s/@PACKAGES@/${pkg//\\/\\\\}/" \
    "$here/paper.tex.in" >"$work/$name.tex"
  cp "$here/library.bib" "$work/"
  (cd "$work" && pdflatex -interaction=batchmode "$name.tex" >/dev/null &&
    bibtex -terse "$name" >/dev/null && pdflatex -interaction=batchmode "$name.tex" >/dev/null &&
    SOURCE_DATE_EPOCH=1700000000 FORCE_SOURCE_DATE=1 pdflatex -interaction=batchmode "$name.tex" >/dev/null)
  cp "$work/$name.pdf" "$here/$name.pdf"
  cp "$work/$name.bbl" "$here/$name.bbl"
  python3 "$here/pages.py" "$here/$name.pdf" >"$here/$name.txt"
  echo "$name: $layout, $(grep -c '\\bibitem' "$here/$name.bbl") entries, $(tr -cd '\f' <"$here/$name.txt" | wc -c) pages"
done
