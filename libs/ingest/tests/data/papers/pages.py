#!/usr/bin/env python3
"""Page text of a PDF as the PDF extraction gives it to the reference parser: on each page,
paragraphs separated by blank lines, each paragraph's lines joined into one (a word broken by
a hyphen at a line end joined again), headings as paragraphs of their own; pages separated by
form feeds. The words and their boxes come from `pdftotext -bbox-layout`; a stretch of lines
split by a gutter near the middle of the page is read left column first, then right column.
A paragraph ends where the next line lies lower than 0.8 times the type size below it, or
higher on the page (a new column) after a line that ends a sentence.

    pages.py FILE.pdf > FILE.txt
"""
import html
import re
import subprocess
import sys

GUTTER = 6.0  # points of empty space across the middle that split a line in two columns


def words_by_page(pdf):
    xhtml = subprocess.run(["pdftotext", "-q", "-bbox-layout", pdf, "-"], check=True,
                           capture_output=True, text=True).stdout
    pages = []
    for page in re.finditer(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', xhtml, re.S):
        width = float(page.group(1))
        words = []
        for w in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>',
                             page.group(3), re.S):
            x0, y0, x1, y1 = (float(w.group(i)) for i in range(1, 5))
            words.append((x0, y0, x1, y1, html.unescape(w.group(5))))
        pages.append((width, words))
    return pages


def lines_of(words):
    """Words grouped into printed lines, top to bottom: a word joins a line when their
    heights overlap by half of the smaller one (so raised marks stay on their line)."""
    lines = []  # [y0, y1, words]
    for w in sorted(words, key=lambda w: (w[3], w[0])):
        for line in reversed(lines[-3:]):
            overlap = min(line[1], w[3]) - max(line[0], w[1])
            if overlap >= 0.5 * min(line[1] - line[0], w[3] - w[1]):
                line[2].append(w)
                break
        else:
            lines.append([w[1], w[3], [w]])
    lines.sort(key=lambda l: l[1])
    return [sorted(ws, key=lambda w: w[0]) for _, _, ws in lines]


def gutter(lines, width):
    """The x that the fewest printed lines cross, in the middle fifth of the page, when
    hardly any line crosses it (two columns); else None."""
    cover = [0] * (int(width) + 1)
    for line in lines:
        for w in line:
            for x in range(int(w[0]), min(int(w[2]) + 1, len(cover))):
                cover[x] += 1
    best = min(range(int(width * 0.4), int(width * 0.6)), key=lambda x: cover[x])
    return best if cover[best] <= 0.2 * len(lines) and len(lines) >= 10 else None


def split(line, middle):
    """The line's left and right halves when the gutter crosses it, else None."""
    for a, b in zip(line, line[1:]):
        if a[2] <= middle and b[0] >= middle:
            return [w for w in line if w[0] < b[0]], [w for w in line if w[0] >= b[0]]
    if all(w[2] <= middle for w in line):
        return line, []
    if all(w[0] >= middle for w in line):
        return [], line
    return None


def text(ws):
    """Words touching each other (a raised mark beside its label) stay one word."""
    out = ""
    for prev, w in zip([None] + ws, ws):
        if prev is not None:
            out += "" if w[0] - prev[2] < 0.5 else " "
        out += w[4]
    return out


def line_of(ws):
    heights = sorted(w[3] - w[1] for w in ws)
    return {"text": text(ws), "y0": min(w[1] for w in ws), "y1": max(w[3] for w in ws),
            "size": heights[len(heights) // 2]}


def page_lines(width, words):
    lines = lines_of(words)
    middle = gutter(lines, width)
    if middle is None:
        return [line_of(line) for line in lines]
    out, left, right = [], [], []
    for line in lines:
        halves = split(line, middle)
        if halves is None:
            out += left + right
            left, right = [], []
            out.append(line_of(line))
            continue
        if halves[0]:
            left.append(line_of(halves[0]))
        if halves[1]:
            right.append(line_of(halves[1]))
    out += left + right
    return out


HEADING = re.compile(r"^((\d+(\.\d+)*|[IVX]+)\.?\s+[A-Z][^.,]{1,60}|References|Bibliography|Abstract)$")


def push_text_line(buffer, line):
    line = line.strip()
    if not buffer:
        return line
    if buffer[-1] in "-\u00ad\u2010":
        head = buffer[:-1]
        word = head.split()[-1] if head.split() else ""
        if word and word[-1].isalpha() and line[:1].islower():
            return head + ("-" if "-" in word else "") + line
    return buffer + " " + line


def paragraphs(lines):
    out, current, prev = [], "", None
    for line in lines:
        heading = bool(HEADING.match(line["text"]))
        if prev is None or heading or prev["heading"]:
            apart = True
        else:
            s = max(prev["size"], line["size"], 1)
            if line["y0"] < prev["y0"] - s:
                apart = prev["text"].rstrip()[-1:] in ".!?:"
            else:
                apart = line["y0"] - prev["y1"] > 0.8 * s
        if apart and current:
            out.append(current)
            current = ""
        current = push_text_line(current, line["text"])
        line["heading"] = heading
        prev = line
    if current:
        out.append(current)
    return out


def main():
    for width, words in words_by_page(sys.argv[1]):
        sys.stdout.write("\n\n".join(paragraphs(page_lines(width, words))) + "\n\f")


if __name__ == "__main__":
    main()
