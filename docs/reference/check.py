#!/usr/bin/env python3
# The reference's regression test: `gi-docgen check` finds no undocumented
# symbol, and every link from one generated page to another (an extra page,
# a symbol, an anchor in a page) lands.  Skipped (77) without gi-docgen.
import html.parser
import os
import subprocess
import sys
import urllib.parse

if len(sys.argv) < 5:
    print('gi-docgen not found: skipping')
    sys.exit(77)

gidocgen, config, gir, outdir = sys.argv[1:5]

check = subprocess.run([gidocgen, 'check', '--config', config, gir],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
print(check.stdout, end='')
failures = []
if check.returncode != 0 or 'not documented' in check.stdout:
    failures.append('gi-docgen check reported undocumented symbols')


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs, self.ids = [], set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get('id'):
            self.ids.add(attrs['id'])
        if tag == 'a' and attrs.get('name'):
            self.ids.add(attrs['name'])
        if tag == 'a' and attrs.get('href'):
            self.hrefs.append(attrs['href'])


pages = {}
for name in os.listdir(outdir):
    if name.endswith('.html'):
        parser = Links()
        with open(os.path.join(outdir, name), encoding='utf-8') as f:
            parser.feed(f.read())
        pages[name] = parser

for must in ['index.html', 'contract.html', 'relay.html']:
    if must not in pages:
        failures.append(f'{must} was not generated')

for name, parser in sorted(pages.items()):
    for href in parser.hrefs:
        url = urllib.parse.urlsplit(href)
        if url.scheme or url.netloc or href.startswith('javascript:'):
            continue
        target = url.path or name
        if target.endswith('.md'):
            failures.append(f'{name}: link to a markdown file: {href}')
            continue
        if not os.path.exists(os.path.join(outdir, target)):
            failures.append(f'{name}: link to a missing page: {href}')
            continue
        if url.fragment and target in pages and url.fragment not in pages[target].ids:
            failures.append(f'{name}: link to a missing anchor: {href}')

for failure in failures:
    print('FAIL:', failure)
sys.exit(1 if failures else 0)
