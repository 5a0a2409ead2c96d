"""Reading what was recorded: frames and fades of each run against the headless run's,
CPU over the waits, and where the heap allocations after start-up come from."""
import multiprocessing
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from kit import terminal as tr  # noqa: E402

# Empty frames a fade may have between its steps: in 24-bit and palette mode a step that
# changes no 6-bit DAC value writes nothing; in 256 and 16 colours most steps land on the
# colour the step before had.
FADE_GAPS = {"24bit": 3, "palette": 3, "256": 12, "16": 40}


def expected_fades(ideal):
    """The headless run's fades as the output can show them: the steps from the first to
    the last that changes what some cell shows. Palette mode too sends only the entries
    that some cell shows, so a fade of registers nothing shows is not seen in any mode."""
    out = []
    for fade in ideal["fades"]:
        marks = fade["visible"]
        if not any(marks):
            continue
        first = marks.index(1)
        last = len(marks) - 1 - marks[::-1].index(1)
        out.append({"steps": fade["steps"], "first": first, "span": last - first + 1,
                    "first_frame": fade["first_frame"] + first})
    return out


def wait_cpu(samples):
    """CPU over each wait, from the samples at its two ends."""
    waits = {}
    for (what, edge), value in samples.items():
        waits.setdefault(what, {})[edge] = value
    out = {}
    for what, edges in waits.items():
        if 0 in edges and 1 in edges:
            (t_a, (sched_a, tick_a)), (t_b, (sched_b, tick_b)) = edges[0], edges[1]
            out[what] = {"wall_ns": t_b - t_a, "sched_ns": sched_b - sched_a,
                         "tick_ns": tick_b - tick_a}
    return out


def analyse(child, ideal, naive=True):
    """Everything the table needs from one run, as plain numbers."""
    analysis = tr.Analysis(tr.Recording(child.chunks), naive=naive, gap=FADE_GAPS[child.mode])
    fades = analysis.fade_list
    expected = expected_fades(ideal) if child.mode in ("24bit", "palette") else []
    result = {
        "label": child.label, "road": child.road.name, "mode": child.mode,
        "exit_code": child.exit_code, "files": child.files,
        "frames": len(analysis.frames),
        "bytes": len(analysis.recording.data),
        "wall_ns": (child.eof_ns - child.started_ns) if child.eof_ns else None,
        "start_ns": (child.t0 - child.started_ns) if child.t0 else None,
        "road_ns": (child.restore_ns - child.t0) if child.restore_ns and child.t0 else None,
        "end_ns": (child.eof_ns - child.restore_ns) if child.restore_ns and child.eof_ns
        else None,
        "ideal_ns": ideal["end_ns"],
        "fades": [], "expected_fades": expected,
    }
    if child.rusage:
        result["cpu_s"] = child.rusage.ru_utime + child.rusage.ru_stime
    result["memory_at_end"] = child.memory_at_end
    result["memory_samples"] = child.memory_samples
    result["waits"] = wait_cpu(child.cpu_samples)
    for floor in child.companions:
        for what, w in wait_cpu(floor.cpu_samples).items():
            if what in result["waits"]:
                result["waits"][what]["floor"] = w
    for k, fade in enumerate(fades):
        first = fade[0]
        span = tr.fade_span(fade)
        ideal_fade = expected[k] if k < len(expected) else None
        ideal_span = ideal_fade["span"] if ideal_fade else span
        measured = fade[-1].t_ns - first.t_ns
        ideal_duration = tr.frame_start_ns(ideal_span - 1)
        result["fades"].append({
            "frames": len(fade), "span": span,
            "steps": ideal_fade["steps"] if ideal_fade else None,
            "ideal_span": ideal_fade["span"] if ideal_fade else None,
            "measured_ns": measured, "ideal_ns": ideal_duration,
            "start_slot": first.slot,
            "ideal_start_slot": ideal_fade["first_frame"] if ideal_fade else None,
            "lateness_ns": [analysis.lateness_ns(f) for f in fade],
            "offsets_ns": [f.t_ns - first.t_ns for f in fade],
            "ideal_offsets_ns": [tr.frame_start_ns(f.slot) - tr.frame_start_ns(first.slot)
                                 for f in fade],
            "slots": [f.slot - first.slot for f in fade],
            # The frames of the steps before the last: the last step's frame carries what
            # the program draws next (a clear, a new screen) as often as not.
            "sizes": [f.size for f in fade[:-1]],
            "naive": [f.naive for f in fade[:-1]] if naive else None,
        })
    if child.alloc_text:
        result["alloc"] = parse_alloc_report(child.alloc_text, child.binary)
    return result


# Frames of the C++ runtime, linked into the executable: an allocation is put down to the
# first frame past them.
RUNTIME_PREFIXES = ("std::", "__gnu_cxx::", "operator new", "operator delete", "__cxa",
                    "void std::", "char* std::")


def parse_alloc_report(text, binary):
    """The shim's counts by phase, and its call sites named: for each, the innermost
    function of the executable that is not the standard library's, and the innermost."""
    phases, sites = {}, []
    for line in text.splitlines():
        words = line.split()
        if words[0] == "site":
            sites.append((words[1:-2], int(words[-2]), int(words[-1])))
        else:
            phases[words[0]] = int(words[1])
    addresses = sorted({a for frames, _, _ in sites for a in frames if a != "0x0"})
    names = {}
    if addresses and shutil.which("addr2line"):
        out = subprocess.run(["addr2line", "-f", "-C", "-e", binary] + addresses,
                             capture_output=True, text=True).stdout.splitlines()
        for k, a in enumerate(addresses):
            if 2 * k < len(out):
                # The name without its parameter list, std::string spelt so.
                name = out[2 * k].replace("(anonymous namespace)", "{anonymous}")
                name = name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, "
                                    "std::allocator<char> >", "std::string")
                name = name.replace("<char, std::char_traits<char>, std::allocator<char> >", "")
                names[a] = name.split("(")[0].replace("{anonymous}", "(anonymous namespace)")
    named = []
    for frames, road, ending in sites:
        functions = [names.get(a, a) for a in frames if a != "0x0"]
        own = next((f for f in functions if not f.startswith(RUNTIME_PREFIXES)), functions[-1])
        named.append({"function": own, "innermost": functions[0], "road": road,
                      "exit": ending})
    return {"phases": phases, "sites": named}


# The many copies' recordings, read in worker processes after the run.
_MANY = []


def _analyse_many(k):
    child, ideal = _MANY[k]
    r = analyse(child, ideal, naive=False)
    # Only what the summary needs goes back.
    return {key: r[key] for key in ("exit_code", "wall_ns", "ideal_ns", "road_ns", "frames",
                                    "start_ns", "end_ns",
                                    "fades", "expected_fades", "cpu_s", "memory_at_end",
                                    "memory_samples", "files")}


def analyse_many(children, ideal):
    """The runs' recordings read in worker processes, one a core."""
    _MANY.clear()
    _MANY.extend((c, ideal) for c in children)
    with multiprocessing.get_context("fork").Pool(os.cpu_count()) as pool:
        results = pool.map(_analyse_many, range(len(children)))
    _MANY.clear()
    return results
