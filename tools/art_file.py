"""Reads screen art: a BinaryText .bin with its SAUCE record, or a raw text memory dump.

Both hold character/attribute pairs, 160 bytes a row. A dump may carry the 16 colours of
the palette after its rows, 48 bytes of 6-bit red, green, blue (as kavro-snapshot writes). The SAUCE record comes off by its
own structure (the last 128 bytes, "SAUCE00", an optional comment block, the file size
it states), as tools/art_compile.cpp does it, never by looking for byte 1Ah: that is a
valid attribute inside the art.
"""

ROW_BYTES = 160
MAX_ROWS = 25
SAUCE_SIZE = 128
COMMENT_LINE_SIZE = 64
BINARY_TEXT = 5
PALETTE_BYTES = 48


class ArtError(Exception):
    pass


def _text(field):
    return field.decode("cp437").rstrip(" \0")


def parse_sauce(data):
    """The SAUCE fields of data and the length of the art before them, or None."""
    if len(data) < SAUCE_SIZE or data[-SAUCE_SIZE:-SAUCE_SIZE + 7] != b"SAUCE00":
        return None
    s = data[-SAUCE_SIZE:]
    sauce = {
        "title": _text(s[7:42]),
        "author": _text(s[42:62]),
        "group": _text(s[62:82]),
        "date": _text(s[82:90]),
        "file_size": int.from_bytes(s[90:94], "little"),
        "data_type": s[94],
        "file_type": s[95],
        "comment_lines": s[104],
    }
    end = len(data) - SAUCE_SIZE
    if sauce["comment_lines"]:
        block = 5 + sauce["comment_lines"] * COMMENT_LINE_SIZE
        if end < block or data[end - block:end - block + 5] != b"COMNT":
            raise ArtError("SAUCE names a comment block that is not there")
        end -= block
    if sauce["file_size"]:
        if sauce["file_size"] > end:
            raise ArtError("SAUCE file size is larger than the file")
        end = sauce["file_size"]
    elif end % ROW_BYTES == 1 and data[end - 1] == 0x1A:
        end -= 1
    return sauce, end


def read_art(path):
    """(cells, sauce, palette): the cell bytes of a .bin or of a raw dump; sauce is None
    for a dump, palette None unless the dump carries one (16 (r, g, b), 0-63 each)."""
    with open(path, "rb") as f:
        data = f.read()
    found = parse_sauce(data)
    palette = None
    if found is None:
        sauce, end = None, len(data)
        if end % ROW_BYTES == PALETTE_BYTES and end > PALETTE_BYTES:
            end -= PALETTE_BYTES
            if max(data[end:]) > 63:
                raise ArtError("the palette after the rows has values above 63")
            palette = [tuple(data[i:i + 3]) for i in range(end, len(data), 3)]
    else:
        sauce, end = found
        if sauce["data_type"] != BINARY_TEXT or sauce["file_type"] * 2 != 80:
            raise ArtError("SAUCE must say BinaryText (5) of 80 columns (file type 40)")
    if end == 0 or end % ROW_BYTES or end // ROW_BYTES > MAX_ROWS:
        raise ArtError(f"art must be 1 to 25 whole rows of 160 bytes, found {end} bytes")
    return data[:end], sauce, palette
