#!/usr/bin/env python3
"""Builds the papers of the reading-order set from prose.txt.

For every layout below this writes NAME.tex and compiles it with pdflatex into NAME.pdf. All
layouts set the same paper, so one file, known.txt, holds the body text of all of them in the
order a person reads it: the abstract, then every heading, paragraph and list item of the body,
one per line. What a reader of the PDF may put anywhere (title, authors, running heads, page
numbers, captions, the contents of figures, tables and equations, footnotes) is left out of
known.txt, and so is the word that carries a footnote mark.

prose.txt holds the paper: "title:" and "abstract:" lines, "# " and "## " headings, paragraphs
separated by blank lines, "- " list items, "[figure]", "[table]" and "[equation]" where those go,
and a footnote as "word^{text}" right after the word that carries its mark.

Usage: make.py [LAYOUT...]   (all layouts when none is named; needs pdflatex and the classes
that ./dev papers installs). The PDFs are reproducible: the dates come from SOURCE_DATE_EPOCH.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

AUTHORS = [("Ada Mason", "Department of Building Conservation, North Valley College"),
           ("Ben Stone", "Field Walls Trust")]

# The drawing order of a two-column page puts the right column before the left one: each
# output page is assembled with the right column's box first, moved into place with kerns.
RIGHT_COLUMN_FIRST = r"""
\usepackage{etoolbox}
\makeatletter
\patchcmd{\@outputdblcol}
  {\hb@xt@\columnwidth{\box\@leftcolumn \hss}}
  {\kern\columnwidth\kern\columnsep\hb@xt@\columnwidth{\box\@outputbox \hss}%
   \kern-\textwidth\hb@xt@\columnwidth{\box\@leftcolumn \hss}}
  {}{\errmessage{the column output routine could not be changed}}
\makeatother
"""


def article_front(title, abstract):
    names = r" \and ".join(f"{n}\\\\{a}" for n, a in AUTHORS)
    return (f"\\title{{{title}}}\n\\author{{{names}}}\n\\date{{}}\n\\begin{{document}}\n\\maketitle\n"
            f"\\begin{{abstract}}\n{abstract}\n\\end{{abstract}}\n")


def acmart_front(title, abstract):
    people = "".join(
        f"\\author{{{n}}}\n\\affiliation{{\\institution{{{a}}}\\city{{Dale}}\\country{{United Kingdom}}}}\n"
        for n, a in AUTHORS)
    return (f"\\begin{{document}}\n\\title{{{title}}}\n{people}"
            f"\\begin{{abstract}}\n{abstract}\n\\end{{abstract}}\n\\maketitle\n")


def ieee_conference_front(title, abstract):
    people = r" \and ".join(
        f"\\IEEEauthorblockN{{{n}}}\\IEEEauthorblockA{{{a}}}" for n, a in AUTHORS)
    return (f"\\begin{{document}}\n\\title{{{title}}}\n\\author{{{people}}}\n\\maketitle\n"
            f"\\begin{{abstract}}\n{abstract}\n\\end{{abstract}}\n")


def ieee_journal_front(title, abstract):
    people = r" and ".join(n for n, _ in AUTHORS)
    return (f"\\begin{{document}}\n\\title{{{title}}}\n\\author{{{people}}}\n\\maketitle\n"
            f"\\begin{{abstract}}\n{abstract}\n\\end{{abstract}}\n")


def elsarticle_front(title, abstract):
    people = "".join(f"\\author{{{n}}}\n\\affiliation{{organization={{{a}}}}}\n" for n, a in AUTHORS)
    return (f"\\begin{{document}}\n\\begin{{frontmatter}}\n\\title{{{title}}}\n{people}"
            f"\\begin{{abstract}}\n{abstract}\n\\end{{abstract}}\n\\end{{frontmatter}}\n")


def revtex_front(title, abstract):
    people = "".join(f"\\author{{{n}}}\n\\affiliation{{{a}}}\n" for n, a in AUTHORS)
    return (f"\\begin{{document}}\n\\title{{{title}}}\n{people}"
            f"\\begin{{abstract}}\n{abstract}\n\\end{{abstract}}\n\\maketitle\n")


# name: (preamble, front matter, whether floats span both columns)
LAYOUTS = {
    "article-twocolumn": (r"\documentclass[10pt,twocolumn]{article}", article_front, True),
    "article-right-first": (r"\documentclass[10pt,twocolumn]{article}" + RIGHT_COLUMN_FIRST,
                            article_front, True),
    "article-onecolumn": (r"\documentclass[10pt]{article}", article_front, False),
    "acmart-sigconf": (r"\documentclass[sigconf]{acmart}" "\n"
                       r"\settopmatter{printacmref=false}\setcopyright{none}"
                       r"\renewcommand\footnotetextcopyrightpermission[1]{}",
                       acmart_front, True),
    "ieeetran-conference": (r"\documentclass[conference]{IEEEtran}", ieee_conference_front, True),
    "ieeetran-journal": (r"\documentclass[journal]{IEEEtran}", ieee_journal_front, True),
    "elsarticle-5p": (r"\documentclass[5p]{elsarticle}", elsarticle_front, True),
    "revtex-aps": (r"\documentclass[aps,pre,twocolumn,nofootinbib]{revtex4-2}", revtex_front, True),
}

FIGURE = r"""\begin{%(env)s}[t]
\centering
\setlength{\unitlength}{1mm}
\begin{picture}(140,34)
\put(0,4){\framebox(45,26){stone}}
\put(50,4){\framebox(30,26){}}
\put(52,24){joint face}
\put(52,8){probes}
\multiput(60,12)(0,5){3}{\circle*{1.5}}
\put(85,4){\framebox(45,26){stone}}
\put(65,0){\vector(0,1){4}}
\put(68,0){air}
\end{picture}
\caption{Section through a restored joint with the three probes at one, three and five
centimetres from the face. Water leaves the fresh mortar through the open face and into the
stone on either side.}
\end{%(env)s}
"""

TABLE = r"""\begin{%(env)s}[t]
\caption{Drying time in days to five parts of water per hundred, by wall, face and depth.}
\centering
\begin{tabular}{llrrrrrr}
\hline
Wall & Stone & \multicolumn{3}{c}{South face} & \multicolumn{3}{c}{North face}\\
 & & 1 cm & 3 cm & 5 cm & 1 cm & 3 cm & 5 cm\\
\hline
A, August & sandstone & 19 & 31 & 47 & 41 & 58 & 73\\
B, August & limestone & 22 & 35 & 52 & 44 & 63 & 79\\
C, October & sandstone & 40 & 66 & 98 & 121 & 170 & 196\\
D, October & limestone & 45 & 71 & 104 & 133 & 182 & 207\\
\hline
\end{tabular}
\end{%(env)s}
"""

EQUATION = r"""\begin{equation}
w(t) = w_\infty + (w_0 - w_\infty)\, e^{-t/\tau}, \qquad \tau = \frac{d^2}{D}
\end{equation}
"""

FOOTNOTE = re.compile(r"(\S+)\^\{([^}]*)\}")


def parse(path):
    """Gives the title, the abstract and the body as a list of (kind, text) items."""
    title, abstract, body, para = "", "", [], []

    def flush():
        if para:
            body.append(("para", " ".join(para)))
            para.clear()

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("title:"):
                title = line[len("title:"):].strip()
            elif line.startswith("abstract:"):
                abstract = line[len("abstract:"):].strip()
            elif not line:
                flush()
            elif line.startswith("## "):
                flush()
                body.append(("subsection", line[3:]))
            elif line.startswith("# "):
                flush()
                body.append(("section", line[2:]))
            elif line.startswith("- "):
                flush()
                body.append(("item", line[2:]))
            elif line in ("[figure]", "[table]", "[equation]"):
                flush()
                body.append((line[1:-1], ""))
            else:
                para.append(line)
    flush()
    return title, abstract, body


def latex_of(text):
    return FOOTNOTE.sub(lambda m: f"{m.group(1)}\\footnote{{{m.group(2)}}}", text)


def known_words(text):
    """The words of a piece of body text, without footnotes and the word carrying the mark."""
    return FOOTNOTE.sub("", text).split()


def document(layout, title, abstract, body):
    preamble, front, wide = LAYOUTS[layout]
    star = "*" if wide else ""
    out = [preamble, "\n", front(title, latex_of(abstract))]
    in_list = False
    for kind, text in body:
        if kind == "item" and not in_list:
            out.append("\\begin{itemize}\n")
            in_list = True
        elif kind != "item" and in_list:
            out.append("\\end{itemize}\n")
            in_list = False
        if kind == "section":
            out.append(f"\\section{{{text}}}\n")
        elif kind == "subsection":
            out.append(f"\\subsection{{{text}}}\n")
        elif kind == "item":
            out.append(f"\\item {latex_of(text)}\n")
        elif kind == "para":
            out.append(f"{latex_of(text)}\n\n")
        elif kind == "figure":
            out.append(FIGURE % {"env": "figure" + star})
        elif kind == "table":
            out.append(TABLE % {"env": "table" + star})
        elif kind == "equation":
            out.append(EQUATION)
    if in_list:
        out.append("\\end{itemize}\n")
    out.append("\\end{document}\n")
    return "".join(out)


def known_text(abstract, body):
    lines = [" ".join(known_words(abstract))]
    for kind, text in body:
        if kind in ("section", "subsection", "item", "para"):
            lines.append(" ".join(known_words(text)))
    return "\n".join(lines) + "\n"


def build(layout, title, abstract, body):
    tex = document(layout, title, abstract, body)
    with open(os.path.join(HERE, layout + ".tex"), "w", encoding="utf-8") as f:
        f.write(tex)
    env = dict(os.environ, SOURCE_DATE_EPOCH="0", FORCE_SOURCE_DATE="1")
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(HERE, layout + ".tex"), tmp)
        for _ in range(2):  # the second run settles page references of the class
            run = subprocess.run(["pdflatex", "-interaction=nonstopmode", "-halt-on-error", layout + ".tex"],
                                 cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if run.returncode != 0:
                sys.stdout.write(run.stdout.decode("utf-8", "replace")[-3000:])
                raise SystemExit(f"make.py: pdflatex failed on {layout}")
        shutil.copy(os.path.join(tmp, layout + ".pdf"), HERE)


def main():
    names = sys.argv[1:] or list(LAYOUTS)
    unknown = [n for n in names if n not in LAYOUTS]
    if unknown:
        raise SystemExit(f"make.py: no layout named {', '.join(unknown)}; the layouts: {', '.join(LAYOUTS)}")
    title, abstract, body = parse(os.path.join(HERE, "prose.txt"))
    with open(os.path.join(HERE, "known.txt"), "w", encoding="utf-8") as f:
        f.write(known_text(abstract, body))
    for name in names:
        build(name, title, abstract, body)
        print(f"{name}.pdf")


if __name__ == "__main__":
    main()
