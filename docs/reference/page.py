#!/usr/bin/env python3
# Turns one of the pages in docs/ into a gi-docgen content page, at build
# time, so that docs/ stays the only copy: gi-docgen takes a page's title
# from a "Title:" line at its top, so the first "# " heading becomes that
# line, and links to another page (name.md, name.md#anchor) become links
# to the generated name.html; a link that shows the file's name
# ([relay.md](relay.md)) shows the page's title instead.  gi-docgen also
# reads %NAME, #Name and @name as gtk-doc references, even in code spans,
# and drops the sigil (`%2F` would show as 2F): such a span becomes an HTML
# <code> element with the sigil as a character reference.
import html
import os
import re
import sys

src, dst = sys.argv[1], sys.argv[2]
with open(src, encoding='utf-8') as f:
    text = f.read()


def title_of(text, default):
    for line in text.splitlines():
        if line.startswith('# '):
            return line[2:].strip()
    return default


def page_title(name):
    try:
        with open(os.path.join(os.path.dirname(src), name + '.md'), encoding='utf-8') as f:
            return title_of(f.read(), name + '.md')
    except OSError:
        return name + '.md'


def link(m):
    label, name, anchor = m.group(1), m.group(2), m.group(3) or ''
    if label in (name + '.md', name + '.md' + anchor):
        label = page_title(name)
    return '[' + label + '](' + name + '.html' + anchor + ')'


title = title_of(text, 'Untitled')
text = re.sub(r'\[([^\]]*)\]\(([A-Za-z0-9_-]+)\.md(#[^)]*)?\)', link, text)


def code(m):
    body = html.escape(m.group(1), quote=False)
    body = re.sub(r'[%#@]', lambda s: '&#%d;' % ord(s.group(0)), body)
    return '<code>' + body + '</code>'


out, fence = [], False
for line in text.split('\n'):
    if line.lstrip().startswith('```'):
        fence = not fence
    elif not fence:
        line = re.sub(r'`([^`]*[%#@][A-Za-z0-9_][^`]*)`', code, line)
    out.append(line)
text = '\n'.join(out)

with open(dst, 'w', encoding='utf-8') as f:
    f.write('Title: ' + title + '\n\n' + text)
