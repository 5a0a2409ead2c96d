"""Key scripts as the headless tools read them (tools/key_script.h): a key at a moment,
MS:KEY, where KEY is a key name or else text, typed; and what a terminal sends for each."""

# What a terminal sends for each key name (break: Ctrl-C, which the program takes as
# Ctrl-Break).
KEY_BYTES = {"esc": b"\x1b", "enter": b"\r", "space": b" ", "backspace": b"\x7f",
             "up": b"\x1b[A", "down": b"\x1b[B", "left": b"\x1b[D", "right": b"\x1b[C",
             "f1": b"\x1bOP", "break": b"\x03"}


def parse(entry):
    """MS:KEY as (ms, "key", name) or (ms, "text", text)."""
    at, colon, key = entry.partition(":")
    if not colon or not key or not at.isdigit():
        raise ValueError(f"{entry!r}: a key is MS:KEY, such as 7000:down")
    return int(at), ("key" if key in KEY_BYTES else "text"), key


def entry(ms, key):
    """MS:KEY for a key name or text (text that reads as a key name cannot be written)."""
    if "\n" in key:
        raise ValueError(f"{key!r}: a key script has a key a line")
    return f"{ms}:{key}"


def pty_bytes(entry_text):
    """When the entry's key is due (ms), and the bytes a terminal sends for it."""
    ms, kind, value = parse(entry_text)
    return ms, KEY_BYTES[value] if kind == "key" else value.encode()
