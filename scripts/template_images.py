#!/usr/bin/env python3
"""Draws the images of the built-in template pages (logo, icon, arrows,
checkered and transparent GIFs, the empty Flash movie) and writes them as
byte arrays to src/policy/template_images.h. Run it again after changing a drawing:

    python3 scripts/template_images.py > src/policy/template_images.h
"""
import base64
import contextlib
import io
import pathlib
import struct
import subprocess
import sys
import zlib

BLUE = (0x00, 0x66, 0x99)
LIGHT = (0xB3, 0xD1, 0xE0)
WHITE = (0xFF, 0xFF, 0xFF)

# 5x7 glyphs of the product name.
GLYPHS = {
    'q': ["     ", "     ", " ####", "#   #", " ####", "    #", "    #"],
    'u': ["     ", "     ", "#   #", "#   #", "#   #", "#  ##", " ## #"],
    'i': ["  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "],
    'l': [" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    'v': ["     ", "     ", "#   #", "#   #", "#   #", " # # ", "  #  "],
    'a': ["     ", "     ", " ### ", "    #", " ####", "#   #", " ####"],
    'n': ["     ", "     ", "# ## ", "##  #", "#   #", "#   #", "#   #"],
    'e': ["     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "],
}


def canvas(width, height, colour):
    return [[colour] * width for _ in range(height)]


def text(pixels, x, y, word, scale, colour):
    for letter in word:
        for row, line in enumerate(GLYPHS[letter]):
            for col, cell in enumerate(line):
                if cell != '#':
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        pixels[y + row * scale + dy][x + col * scale + dx] = colour
        x += 5 * scale + max(1, scale // 3)


def emblem(pixels, x, y, size):
    """A white rounded square with a blue quill stroke across it."""
    radius = size // 5
    for dy in range(size):
        for dx in range(size):
            cx = min(max(dx, radius), size - 1 - radius)
            cy = min(max(dy, radius), size - 1 - radius)
            if (dx - cx) ** 2 + (dy - cy) ** 2 <= radius * radius:
                pixels[y + dy][x + dx] = WHITE
    # The quill: a diagonal feather from the lower left to the upper right.
    for step in range(size * 4):
        t = step / (size * 4)
        px = int(x + size * (0.22 + 0.58 * t))
        py = int(y + size * (0.80 - 0.62 * t))
        width = max(1, int(size * 0.16 * (1 - abs(2 * t - 1.1))))
        for w in range(-width, width + 1):
            qx, qy = px + w, py + w
            if x <= qx < x + size and y <= qy < y + size:
                pixels[qy][qx] = BLUE


def png(pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b''.join(b'\0' + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def lzw(indices, min_size):
    """GIF LZW: variable-width codes, packed least significant bit first."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    table = {(i,): i for i in range(clear)}
    size, next_code = min_size + 1, end + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            size, next_code = min_size + 1, end + 1
        current = (index,)
    if current:
        emit(table[current])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif(pixels, transparent=None):
    height, width = len(pixels), len(pixels[0])
    palette = []
    for row in pixels:
        for p in row:
            if p not in palette:
                palette.append(p)
    bits = max(1, (len(palette) - 1).bit_length())
    palette += [(0, 0, 0)] * ((1 << bits) - len(palette))
    indices = [palette.index(p) for row in pixels for p in row]
    data = lzw(indices, max(2, bits))
    head = b'GIF89a' + struct.pack('<HHBBB', width, height, 0x80 | (bits - 1), 0, 0)
    head += b''.join(bytes(p) for p in palette)
    if transparent is not None:
        head += b'\x21\xF9\x04\x01\x00\x00' + bytes([palette.index(transparent)]) + b'\x00'
    head += b'\x2C' + struct.pack('<HHHHB', 0, 0, width, height, 0) + bytes([max(2, bits)])
    blocks = b''.join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return head + blocks + b'\x00\x3B'


def ico(pixels):
    """A 16x16 32-bit icon with an all-opaque mask."""
    size = len(pixels)
    rows = b''.join(bytes(c for p in row for c in (p[2], p[1], p[0], 255)) for row in reversed(pixels))
    mask = b'\0' * (4 * size)
    bitmap = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(rows) + len(mask), 0, 0, 0, 0)
    image = bitmap + rows + mask
    return struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(image), 22) + image


def swf():
    """An empty one-frame Flash movie (1x1 px)."""
    # Frame RECT with 5-bit fields: x 0..20, y 0..20 twips.
    rect = bytes([0x28, 0x28, 0x0A, 0x00])
    body = rect + struct.pack('<HH', 12 << 8, 1) + struct.pack('<H', 1 << 6) + struct.pack('<H', 0)
    return b'FWS' + bytes([6]) + struct.pack('<I', 8 + len(body)) + body


def header_logo(width, height):
    pixels = canvas(width, height, BLUE)
    size, scale = height - 10, height // 14
    emblem(pixels, 5, 5, size)
    text(pixels, size + 14, (height - 7 * scale) // 2 + scale // 2, 'quillvane', scale, WHITE)
    return pixels


def arrow(up):
    pixels = canvas(9, 8, WHITE)
    for row in range(5):
        y = 1 + row if up else 6 - row
        for x in range(4 - row, 5 + row):
            pixels[y][x] = BLUE
    return pixels


def icon():
    pixels = canvas(16, 16, BLUE)
    emblem(pixels, 1, 1, 14)
    return pixels


def checkered():
    grey = (0xCC, 0xCC, 0xCC)
    return [[grey if (x + y) % 2 else WHITE for x in range(4)] for y in range(4)]


def c_array(name, data):
    lines = [f'inline constexpr unsigned char {name}[] = {{']
    for i in range(0, len(data), 16):
        lines.append('    ' + ', '.join(f'0x{b:02x}' for b in data[i:i + 16]) + ',')
    lines.append('};')
    return '\n'.join(lines)


def main():
    tiny = bytes.fromhex('47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b')
    images = [
        ('TEMPLATE_TINYGIF', tiny),
        ('TEMPLATE_LOGO1', gif(header_logo(300, 64))),
        ('TEMPLATE_LOGO', gif(header_logo(195, 42))),
        ('TEMPLATE_FAVICON', ico(icon())),
        ('TEMPLATE_CHECKEREDGIF', gif(checkered())),
        ('TEMPLATE_TINYSWF', swf()),
        ('TEMPLATE_UPARROW', gif(arrow(True), transparent=WHITE)),
        ('TEMPLATE_DOWNARROW', gif(arrow(False), transparent=WHITE)),
    ]
    print('// Images of the built-in template pages, drawn by scripts/template_images.py.')
    print('// Do not edit by hand: change the drawing and run the script again.')
    print('#pragma once\n')
    for name, data in images:
        print(c_array(name, data) + '\n')
    logo = base64.b64encode(png(header_logo(195, 42))).decode()
    print('// The page-header logo (195x42 PNG) as a data: URI.')
    print('// A macro of string literals, so that pages can be joined with it at compile time.')
    print('// clang-format off')
    print('#define TEMPLATE_HEADER_LOGO_URI \\')
    for i in range(0, len(logo), 96):
        prefix = '"data:image/png;base64,' if i == 0 else '"'
        print(f'    {prefix}{logo[i:i + 96]}"' + ('' if i + 96 >= len(logo) else ' \\'))
    print('// clang-format on')


if __name__ == '__main__':
    # The header is part of the code base: it leaves formatted like the rest.
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        main()
    root = pathlib.Path(__file__).resolve().parents[1]
    formatted = subprocess.run(['clang-format', '--assume-filename=src/policy/template_images.h'],
                               input=output.getvalue(), capture_output=True, text=True,
                               cwd=root, check=True)
    sys.stdout.write(formatted.stdout)
