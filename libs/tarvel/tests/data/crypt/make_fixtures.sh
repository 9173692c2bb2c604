#!/bin/sh
# Rebuilds the encrypted fixtures of the codec tests from plain.pdf (our own one-page file: Info
# title "Quilo test", content "BT /F1 12 Tf 72 720 Td (Hello tarvel) Tj ET", an XMP metadata
# stream). Needs qpdf. Every run gives new random salts and /ID halves, so the files change but the
# tests do not.
set -e
cd "$(dirname "$0")"
E="--object-streams=disable --compress-streams=n"
qpdf $E --allow-weak-crypto --encrypt user owner 40 -- plain.pdf rc4-40.pdf
qpdf $E --allow-weak-crypto --encrypt user owner 128 --use-aes=n -- plain.pdf rc4-128.pdf
qpdf $E --allow-weak-crypto --encrypt "" owner 128 --use-aes=n -- plain.pdf rc4-128-empty-user.pdf
qpdf $E --encrypt user owner 128 --use-aes=y -- plain.pdf aes-128.pdf
qpdf $E --encrypt user owner 128 --use-aes=y --cleartext-metadata -- plain.pdf aes-128-clear-metadata.pdf
qpdf $E --allow-weak-crypto --encrypt user owner 256 --force-R5 -- plain.pdf aes-256-r5.pdf
qpdf $E --encrypt user owner 256 -- plain.pdf aes-256.pdf
qpdf $E --encrypt "pässwörd€" owner 256 -- plain.pdf aes-256-unicode.pdf
