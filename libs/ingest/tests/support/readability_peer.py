#!/usr/bin/python3
# Prints, for each HTML file named on the command line, the text of the article that Debian's
# python3-readability finds in it, as one JSON object {file: text}. The extraction tests and
# the benchmark compare the application's own extractor with it.
import json
import sys

import lxml.html
from readability import Document

out = {}
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        raw = f.read()
    summary = Document(raw.decode("utf-8", "replace")).summary(html_partial=True)
    out[path] = lxml.html.fromstring(summary).text_content()
json.dump(out, sys.stdout)
