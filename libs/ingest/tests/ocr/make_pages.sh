#!/bin/sh
# Scanned copies of the test papers for the OCR engine: every page rendered at 144 dots per inch
# as a PPM image (what the page renderer hands the engine), and each paper as a scanned PDF, its
# pages rendered at 150 dots per inch and wrapped as images without any text by img2pdf. The
# words read are held to the papers' page text beside them (NAME.txt, one page a form feed).
#   make_pages.sh PAPERS_FOLDER OUT_FOLDER
set -eu
papers=$1
out=$2
mkdir -p "$out"
for pdf in "$papers"/*.pdf; do
  name=$(basename "$pdf" .pdf)
  pages=$(pdfinfo "$pdf" | sed -n 's/^Pages: *//p')
  page=1
  while [ "$page" -le "$pages" ]; do
    pdftoppm -r 144 -f "$page" -l "$page" -singlefile "$pdf" "$out/$name-$page"
    pdftoppm -r 150 -png -f "$page" -l "$page" -singlefile "$pdf" "$out/scan-$name-$page"
    page=$((page + 1))
  done
  img2pdf -o "$out/scanned-$name.pdf" $(ls "$out"/scan-"$name"-*.png | sort -V)
  rm -f "$out"/scan-"$name"-*.png
done
touch "$out/stamp"
