#!/usr/bin/env python3
"""The page bench/proxy_compare.sh loads in chromium: 100 resources from four hosts (40 scripts
of 8 KiB, 20 stylesheets of 4 KiB, 40 PNG images of about 12 KiB), one copy of the page per
origin port given.

Usage: proxy_page.py OUT_DIR PORT...   (writes OUT_DIR/page-PORT.html and the resources)
"""
import os
import random
import struct
import sys
import zlib

out, ports = sys.argv[1], sys.argv[2:]
os.makedirs(out, exist_ok=True)
rnd = random.Random(7)


def png(path, w, h):
    raw = b''.join(b'\0' + rnd.randbytes(w * 3) for _ in range(h))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(raw, 6)) + chunk(b'IEND', b''))


for i in range(40):
    with open(f'{out}/app-{i:02}.js', 'w') as f:
        f.write(f'window.loaded{i} = true;\nvar text{i} = "' + 'abcdefghij' * 810 + '";\n')
    png(f'{out}/pic-{i:02}.png', 64, 64)
for i in range(20):
    with open(f'{out}/style-{i:02}.css', 'w') as f:
        f.write(''.join(f'.c{i}-{j} {{ color: #{j:03x}; margin: {j % 9}px; }}\n' for j in range(110)))
for port in ports:
    head = ''.join(f'<link rel="stylesheet" href="https://css.bench.test:{port}/pl/style-{i:02}.css">\n'
                   for i in range(20))
    imgs = ''.join(f'<img src="https://img{"" if i % 2 else "2"}.bench.test:{port}/pl/pic-{i:02}.png" '
                   'width="64" height="64">\n' for i in range(40))
    scripts = ''.join(f'<script src="https://static.bench.test:{port}/pl/app-{i:02}.js"></script>\n'
                      for i in range(40))
    with open(f'{out}/page-{port}.html', 'w') as f:
        f.write(f'<!doctype html><html><head><title>page</title>\n{head}</head><body>\n'
                f'<div class="article"><p>{"lorem ipsum dolor sit amet " * 40}</p></div>\n'
                f'{imgs}{scripts}</body></html>\n')
