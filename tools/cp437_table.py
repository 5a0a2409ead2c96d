"""The code page 437 glyph table, read from platform/machine/cp437.cpp so there is one copy.

Python's cp437 codec is no use here: it turns codes 1-31 and 127 into control
characters, where the screen shows smileys, arrows and a house.
"""
import os
import re

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "machine", "cp437.cpp")


def load_glyphs(source=SOURCE):
    """A list of 256 characters: the glyph each code shows."""
    with open(source, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"cp437_glyphs\s*=\s*\{(.*?)\};", text, re.S)
    if body is None:
        raise ValueError(f"{source}: no cp437_glyphs table")
    body = re.sub(r"//[^\n]*", "", body.group(1))
    codes = [int(h, 16) for h in re.findall(r"0x([0-9A-Fa-f]+)", body)]
    if len(codes) != 256:
        raise ValueError(f"{source}: cp437_glyphs has {len(codes)} entries, not 256")
    return [chr(c) for c in codes]
