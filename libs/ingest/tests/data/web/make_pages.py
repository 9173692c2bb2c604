#!/usr/bin/python3
# Builds the article-extraction fixtures: real pages of Debian's packaging manuals (packages
# debian-policy and developers-reference) whose article is put inside the furniture of three
# kinds of site (a news site, a blog, a documentation portal). For each page NAME it writes
# NAME.html (the wrapped page) and NAME.txt (the article's text, as the manual has it).
# Run it again after changing the list or the templates: ./make_pages.py
import html
import os
import re
import sys

import lxml.html

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "pages")
POLICY = "/usr/share/doc/debian-policy/policy.html"
DEVREF = "/usr/share/developers-reference"

# name, source file, template
PAGES = [
    ("policy-license", f"{POLICY}/ap-license.html", "news"),
    ("policy-scope", f"{POLICY}/ch-scope.html", "blog"),
    ("policy-alternatives", f"{POLICY}/ap-pkg-alternatives.html", "docs"),
    ("policy-diversions", f"{POLICY}/ap-pkg-diversions.html", "news"),
    ("policy-flowcharts", f"{POLICY}/ap-flowcharts.html", "docs"),
    ("devref-scope", f"{DEVREF}/scope.html", "blog"),
    ("devref-l10n", f"{DEVREF}/l10n.html", "news"),
    ("devref-newmaint", f"{DEVREF}/new-maintainer.html", "docs"),
]

MENU = ["Home", "World", "Science", "Technology", "Culture", "Opinion", "Podcasts", "Events", "Jobs", "Shop"]

COOKIES = (
    "We use cookies and similar technologies to remember your preferences, measure how our pages "
    "are used and show you content that matches your interests. You can accept all cookies, "
    "reject the optional ones or choose which purposes you allow in the settings."
)

RELATED = [
    ("Ten habits of careful maintainers", "What long-serving volunteers do every week to keep their packages healthy, from reading bug reports early to testing upgrades on a spare machine."),
    ("Why reproducible builds matter", "Building the same source twice should give the same bytes. Here is why that property protects users, and what it takes to get there."),
    ("A short history of the package format", "From plain archives to signed metadata: a look back at the decisions that shaped how software reaches millions of computers."),
    ("Interview: life on the release team", "Freezes, transitions and late-night uploads. Three release managers talk about the months before a stable release."),
    ("Mirrors around the world", "Who runs the servers that carry the archive, how they stay in sync, and how you can help with spare bandwidth."),
]

COMMENTS = [
    ("kestrel_42", "Great write-up, thanks. I always forget where these rules are written down, so having them in one place with a bit of context is really useful for newcomers like me who only package a few tools."),
    ("Moira T.", "I disagree with the tone of the introduction, but the substance is right. In my experience most problems come from people skipping the documentation entirely rather than misreading it."),
    ("pkgfan", "Does anyone know whether this changed in the latest release? I remember a discussion on the mailing list a couple of years ago about relaxing some of these requirements for small packages."),
    ("Ole", "Bookmarked. It would be nice to have a printable version of this page, with the examples kept together, for the workshop we are running at our local user group next month."),
]

FOOTER_LINKS = ["About us", "Contact", "Advertise", "Careers", "Privacy policy", "Terms of use", "Accessibility", "Sitemap", "RSS feeds", "Help"]


def article_parts(path):
    doc = lxml.html.parse(path).getroot()
    body = doc.xpath('//div[@role="main"]')[0]
    title = doc.xpath("//title")[0].text_content()
    title = title.split(" \u2014 ")[0]
    inner = (body.text or "") + "".join(lxml.html.tostring(c, encoding="unicode") for c in body)
    # Blocks end a word as a browser shows them: lxml would glue "a</p><p>b" into "ab".
    for el in body.iter():
        if el.tag in ("p", "div", "section", "li", "dt", "dd", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                      "tr", "td", "th", "figcaption", "blockquote", "br", "table", "ul", "ol", "dl"):
            el.tail = "\n" + (el.tail or "")
    text = body.text_content()
    text = re.sub(r"[ \t]+\n", "\n", text)
    text = re.sub(r"\n{3,}", "\n\n", text).strip() + "\n"
    return title, inner, text


def menu(items, cls):
    return "<ul class=\"%s\">%s</ul>" % (cls, "".join('<li><a href="/%s">%s</a></li>' % (i.lower(), i) for i in items))


def related_block():
    return "".join(
        '<article class="card"><h3><a href="/story/%d">%s</a></h3><p>%s</p></article>' % (n, html.escape(t), html.escape(d))
        for n, (t, d) in enumerate(RELATED)
    )


def comments_block():
    return "".join(
        '<li class="comment"><div class="comment-author">%s</div><div class="comment-body"><p>%s</p></div>'
        '<a href="#reply" class="reply">Reply</a></li>' % (html.escape(u), html.escape(c))
        for u, c in COMMENTS
    )


def news(title, inner):
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{html.escape(title)} | The Packaging Times</title>
<meta property="og:title" content="{html.escape(title)}">
<meta property="og:site_name" content="The Packaging Times">
<meta property="article:published_time" content="2024-03-14T09:30:00Z">
<meta name="author" content="Jane Example">
<script type="application/ld+json">{{"@context":"https://schema.org","@type":"NewsArticle","headline":"{html.escape(title)}","datePublished":"2024-03-14","author":{{"@type":"Person","name":"Jane Example"}},"publisher":{{"@type":"Organization","name":"The Packaging Times"}}}}</script>
<style>body{{font-family:serif}}</style>
</head><body>
<div id="cookie-banner" class="gdpr-consent"><p>{COOKIES}</p><button>Accept all</button><button>Reject optional</button><a href="/privacy">Settings</a></div>
<header class="site-header"><a class="logo" href="/">The Packaging Times</a>
<nav>{menu(MENU, "main-menu")}</nav>
<form class="search" action="/search"><input name="q" placeholder="Search"><button>Go</button></form></header>
<div class="breadcrumbs"><a href="/">Home</a> &rsaquo; <a href="/technology">Technology</a> &rsaquo; <span>Guides</span></div>
<main>
<article class="story">
<header><h1 class="headline">{html.escape(title)}</h1>
<p class="byline">By <a rel="author" href="/people/jane">Jane Example</a></p>
<time datetime="2024-03-14">14 March 2024</time></header>
<div class="share-buttons"><a href="https://share.example/fb">Share</a> <a href="https://share.example/tw">Post</a> <a href="mailto:?subject=x">Email</a></div>
<div class="story-body">
{inner}
</div>
<div class="tags">Tagged: <a href="/tag/debian">debian</a>, <a href="/tag/packaging">packaging</a>, <a href="/tag/policy">policy</a></div>
</article>
<section class="newsletter-signup"><h2>Get the weekly digest</h2><p>The best stories of the week in your inbox every Friday, free of charge.</p><form><input type="email" placeholder="you@example.org"><button>Subscribe</button></form></section>
<section class="related-stories"><h2>Related stories</h2>{related_block()}</section>
<section id="comments" class="comments"><h2>4 comments</h2><ol class="comment-list">{comments_block()}</ol></section>
</main>
<footer class="site-footer">{menu(FOOTER_LINKS, "footer-links")}<p class="copyright">Copyright 2024 The Packaging Times. All rights reserved. Reproduction without permission is prohibited.</p></footer>
<script>window.analytics = {{track: function() {{}}}};</script>
</body></html>
"""


def blog(title, inner):
    return f"""<!DOCTYPE html>
<html><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<title>{html.escape(title)} - Notes from the workbench</title>
<meta name="author" content="Sam Sample">
<meta name="description" content="Notes on packaging and tooling.">
</head><body class="home blog">
<div id="wrapper">
<div id="top-bar"><span class="site-title"><a href="/">Notes from the workbench</a></span>
<ul id="menu-top" class="menu"><li><a href="/">Blog</a></li><li><a href="/about">About</a></li><li><a href="/projects">Projects</a></li><li><a href="/contact">Contact</a></li></ul></div>
<div id="sidebar" class="widget-area">
<div class="widget about-me"><h3>About me</h3><p>I am a hobbyist who has been packaging small command line tools for a few years. By day I work on build systems; by night I write about what I learn, usually while waiting for a compiler.</p></div>
<div class="widget recent-posts"><h3>Recent posts</h3><ul><li><a href="/p/1">Cross compiling for fun</a></li><li><a href="/p/2">My dotfiles, explained</a></li><li><a href="/p/3">Notes on shell quoting</a></li><li><a href="/p/4">A tiny init system</a></li><li><a href="/p/5">Reading strace output</a></li></ul></div>
<div class="widget tag-cloud"><h3>Tags</h3><a href="/t/debian">debian</a> <a href="/t/shell">shell</a> <a href="/t/c">c</a> <a href="/t/make">make</a> <a href="/t/python">python</a> <a href="/t/git">git</a></div>
<div class="widget archives"><h3>Archives</h3><ul><li><a href="/2024/03">March 2024</a></li><li><a href="/2024/02">February 2024</a></li><li><a href="/2024/01">January 2024</a></li></ul></div>
</div>
<div id="primary">
<div class="post hentry">
<h2 class="entry-title">{html.escape(title)}</h2>
<div class="entry-meta">Posted on <span class="date">March 14, 2024</span> by <span class="author vcard">Sam Sample</span></div>
<div class="entry-content">
{inner}
</div>
<div class="post-navigation"><a href="/p/5">&laquo; Reading strace output</a> | <a href="/p/7">Notes on shell quoting &raquo;</a></div>
</div>
<div id="comments" class="comments-area"><h3>Leave a comment</h3><ol class="commentlist">{comments_block()}</ol>
<form id="commentform"><textarea name="comment"></textarea><input name="author"><button>Post comment</button></form></div>
</div>
<div id="footer"><p>Powered by a static site generator. Theme by somebody. Hosted on a small server in a cupboard.</p>{menu(["Privacy", "Imprint", "Feed"], "footer-menu")}</div>
</div>
</body></html>
"""


def docs(title, inner):
    toc = "".join('<li class="toctree-l1"><a href="/docs/%d">Chapter %d: %s</a></li>' % (n, n, t) for n, t in enumerate(
        ["Getting started", "Installing the tools", "Your first package", "Source packages", "Binary packages",
         "Control files", "Maintainer scripts", "Shared libraries", "Documentation", "Uploading", "Working with bugs",
         "Transitions", "Security updates", "Backports", "Teams", "Glossary"], 1))
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{html.escape(title)} &mdash; Packaging Docs</title>
<link rel="stylesheet" href="/static/docs.css"></head>
<body>
<div class="topnav"><a href="/">Packaging Docs</a> <a href="/docs">Documentation</a> <a href="/api">API</a> <a href="/community">Community</a> <a href="/blog">Blog</a> <a href="/download">Download</a> <span class="version">v4.6</span></div>
<div class="page-layout">
<div class="toc-panel"><p class="caption">Contents</p><ul>{toc}</ul></div>
<div id="content" class="doc-content">
{inner}
<div class="feedback-widget"><p>Was this page helpful?</p><a href="#yes">Yes</a> <a href="#no">No</a></div>
<div class="prev-next"><a href="/docs/prev">Previous</a> <a href="/docs/next">Next</a></div>
</div>
</div>
<div class="docs-footer"><p>&copy; 2024 The Packaging Docs authors. Licensed under the GNU GPL, version 2 or later. Built with a documentation generator.</p>
<p><a href="/edit">Edit this page</a> &middot; <a href="/issues">Report an issue</a> &middot; <a href="/source">View source</a></p></div>
</body></html>
"""


TEMPLATES = {"news": news, "blog": blog, "docs": docs}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, path, template in PAGES:
        title, inner, text = article_parts(path)
        with open(os.path.join(OUT, name + ".html"), "w", encoding="utf-8") as f:
            f.write(TEMPLATES[template](title, inner))
        with open(os.path.join(OUT, name + ".txt"), "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
