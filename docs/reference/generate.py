#!/usr/bin/env python3
# Runs `gi-docgen generate`, then repairs one thing its 2023.1 templates get
# wrong: a constructor page that says which constructor bindings use instead
# (lum_http_handler_new_full() renamed to lum_http_handler_new) links to a
# type_func page that does not exist and leaves the function's name out.
# It also drops the front page's empty Website and Source rows, and the
# class hierarchy page, empty for a library without classes; and shows the
# front page's symbol lists open, which are short here.
# Usage: generate.py GI-DOCGEN GIRFILE OUTDIR [gi-docgen generate options]
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

gidocgen, gir, outdir = sys.argv[1:4]
# Start afresh, so that a page no longer generated does not stay behind.
shutil.rmtree(outdir, ignore_errors=True)
subprocess.run([gidocgen, 'generate', *sys.argv[4:], '--output-dir', outdir, gir], check=True)

ns = {'core': 'http://www.gtk.org/introspection/core/1.0',
      'c': 'http://www.gtk.org/introspection/c/1.0'}
ctors = {}
root = ET.parse(gir).getroot()
has_classes = any(e.tag.split('}')[-1] in ('class', 'interface') for e in root.iter())
for record in root.iter():
    if record.tag.split('}')[-1] not in ('record', 'class'):
        continue
    for ctor in record.findall('core:constructor', ns):
        ctors[(record.get('name'), ctor.get('name'))] = ctor.get('{%s}identifier' % ns['c'])

link = re.compile(r'<a href="type_func\.([A-Za-z0-9_]+)\.([A-Za-z0-9_]+)\.html"><code>\(\)</code></a>')


def fix(m):
    ident = ctors.get((m.group(1), m.group(2)))
    if ident is None:
        return m.group(0)
    return f'<a href="ctor.{m.group(1)}.{m.group(2)}.html"><code>{ident}()</code></a>'


# The front page's Website and Source rows, empty when the configuration
# names no address (there is none to give).
empty_row = re.compile(r'\s*<tr><td><em>[A-Za-z]+</em></td><td><a href="" class="external"></a></td></tr>')

for name in os.listdir(outdir):
    if (name.startswith('ctor.') or name == 'index.html') and name.endswith('.html'):
        path = os.path.join(outdir, name)
        with open(path, encoding='utf-8') as f:
            text = f.read()
        fixed = empty_row.sub('', link.sub(fix, text))
        if name == 'index.html':
            fixed = fixed.replace('class="toggle-wrapper default-hide"', 'class="toggle-wrapper"')
        if fixed != text:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(fixed)

if not has_classes:
    hierarchy = os.path.join(outdir, 'classes_hierarchy.html')
    if os.path.exists(hierarchy):
        os.remove(hierarchy)
    for name, entry in (('index.html', r'\s*<li><a href="classes_hierarchy.html">[^<]*</a></li>'),
                        ('lumhttp.devhelp2', r'<sub name="[^"]*" link="classes_hierarchy.html" />')):
        path = os.path.join(outdir, name)
        if os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                text = f.read()
            with open(path, 'w', encoding='utf-8') as f:
                f.write(re.sub(entry, '', text))
