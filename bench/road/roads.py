"""The roads the benchmark drives: key scripts with key times, the waits on them where
CPU is sampled, and each road's ideal run in the headless machine (virtual time)."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from kit import keys, terminal as tr  # noqa: E402

NS_PER_MS = 1_000_000

# What KAVRO_TERMINAL says for each colour mode; the driver answers the palette question,
# so 24-bit, 256 and 16 say nopalette.
MODES = {
    "24bit": "24bit nopalette utf8",
    "256": "256 nopalette utf8",
    "16": "16 nopalette utf8",
    "palette": "24bit palette utf8",
}

def menu_ready_ms():
    """When the menu takes its first key, as tests/road.h works it out: the intro's three
    fades of 87 steps with 500 ms blank and 1000 ms shown, 500 ms blank, the menu's fade."""
    def fade_end(t, steps):
        return tr.frame_start_ns(tr.frame_at_ns(t) + 1 + steps - 1)
    t = fade_end(0, 87)
    t = fade_end(t + 500 * NS_PER_MS, 87)
    t = fade_end(t + 1000 * NS_PER_MS, 87)
    return fade_end(t + 500 * NS_PER_MS, 87) // NS_PER_MS


class Road:
    def __init__(self, name, title, script, waits, archive):
        self.name, self.title = name, title
        # MS:KEY entries (kit.keys), in the order of their times.
        self.script = sorted(script, key=lambda e: keys.parse(e)[0])
        self.waits = waits  # (what, from ms, to ms)
        self.archive = archive

    def ideal_input(self):
        return "\n".join(self.script) + "\n"

    def key_bytes(self):
        return [keys.pty_bytes(e) for e in self.script]


def form_keys(first_ms, answers):
    """A field every second, as tests/forms_test.cpp types them: the answer, then Enter half
    a second later. Returns the keys and when the last field was typed."""
    script = []
    for i, answer in enumerate(answers):
        at = first_ms + 1000 * i
        if answer:
            script.append(keys.entry(at, answer))
        script.append(keys.entry(at + 500, "enter"))
    return script, first_ms + 1000 * (len(answers) - 1)


def roads():
    ready = menu_ready_ms() + 1
    # tests/no_heap_test.cpp's Escape road (keys typed during the intro, then Escape), with
    # Escape at 18 s instead of 8 s so that the menu waits 11 s for it.
    escape = Road("escape", "Escape", ["100:abc", "18000:esc"],
                  [("at the menu", 8000, 17500)], None)

    # tests/forms_test.cpp's courier road, the information declined, with the answers of
    # tests/e2e/roads_in_tmux.py, and 10 s more at the first field.
    opening = ready + 4000
    script = [keys.entry(ready + 1, "enter"), keys.entry(opening, "n")]
    fields, last = form_keys(opening + 3000 + 10000,
                             ["Dark Star", "Jane Q Applicant", "(512) 555-0199",
                              "USR Dual Standard", "Mirewick", "Fenlight", "", "10", "Yes", "No"])
    script += fields + [keys.entry(last + 5000, "space")]
    courier = Road("courier", "Courier, form", script,
                   [("at a form field", opening + 3500, opening + 12500)], "DARK.ZIP")

    # tests/info_pages_test.cpp's group road through every page (a key for each banner,
    # 10 s a page), with the lead-in's banner held 10 s more, and the form filled with
    # the answers of tests/e2e/roads_in_tmux.py.
    question = ready + 4000
    lead_in = question + 1000 + 10000
    script = [keys.entry(ready, "down"), keys.entry(ready, "down"),
              keys.entry(ready + 1, "enter"), keys.entry(question, "y")]
    script += [keys.entry(lead_in + 10000 * page, "space") for page in range(5)]
    fields, last = form_keys(lead_in + 40000 + 3000,
                             ["Greyfen Crew", "One", "Two", "Three", "Four", "40", "5", "18",
                              "12", "Y", "N", "y", "", "x", "2 MB", "The Quarry",
                              "(512) 555-0133", "secret"])
    script += fields + [keys.entry(last + 5000, "space")]
    group = Road("group", "Group, all pages", script,
                 [("at a banner", question + 1500, question + 10500)], "GREYFEN.ZIP")
    return [escape, courier, group]


def short_escape():
    """The Escape road with a short wait at the menu: Escape a second after the menu takes
    keys, as someone who knows the program would leave it."""
    ready = menu_ready_ms() + 1
    return Road("escape-short", "Escape, 1 s at the menu", ["100:abc", keys.entry(ready + 1000, "esc")],
                [("at the menu", ready + 100, ready + 900)], None)


def ideal_of(helper, road):
    """The road in the headless machine: when it ends, and its fades."""
    with tempfile.TemporaryDirectory(prefix="kavro-ideal-") as directory:
        out = subprocess.run([helper], input=road.ideal_input(), capture_output=True,
                             text=True, cwd=directory, check=True).stdout
    ideal = json.loads(out)
    if not ideal["ended"] or ideal["keys_left"] != 0:
        raise SystemExit(f"{road.name}: the headless run did not take its keys to the end: "
                         f"{ideal}")
    return ideal
