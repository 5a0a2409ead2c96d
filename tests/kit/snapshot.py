"""The headless machine's screen at a moment of a key script, as build/kavro-snapshot
writes it: the text memory (a character and an attribute for each of the 80x25 cells,
4000 bytes) and the colours the 16 palette registers show (48 bytes of 6-bit red, green,
blue)."""
import subprocess
import tempfile

TEXT_BYTES = 4000


def take(tool, at_ms, keys=()):
    """The dump kavro-snapshot (tool) writes at virtual time at_ms, keys pressed as MS:KEY.
    It runs in a directory of its own, where a road's files land and are removed."""
    with tempfile.NamedTemporaryFile() as out, tempfile.TemporaryDirectory() as directory:
        subprocess.run([tool, str(at_ms), out.name, *keys], check=True, cwd=directory,
                       stdin=subprocess.DEVNULL, capture_output=True)
        with open(out.name, "rb") as f:
            return f.read()


def read(data):
    """(text memory, the 16 colours as 6-bit (r, g, b)) of a dump."""
    colours = [tuple(data[TEXT_BYTES + 3 * r:TEXT_BYTES + 3 * r + 3]) for r in range(16)]
    return data[:TEXT_BYTES], colours


def to_8_bits(colour):
    """A 6-bit DAC colour as the screen shows it, 8 bits a channel (21 -> 85, 63 -> 255)."""
    return tuple((c * 255 + 31) // 63 for c in colour)
