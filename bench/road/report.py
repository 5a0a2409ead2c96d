"""The report: one table, each road a column; the goals with PASS or FAIL; the many
copies' summary; one fade drawn frame by frame."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from kit import terminal as tr  # noqa: E402
from road.roads import MODES, NS_PER_MS, menu_ready_ms, roads  # noqa: E402
from road.run import BANNER_FRAME_BYTES, CLOCK_TICK_NS  # noqa: E402

# The waits where something moves while a key is awaited: the "press any key" banner
# changes some cells at every frame; the frame floor beside each road writes such frames.
MOVING_WAITS = {"at a banner"}

# A naive repaint of a blank screen: the synchronized output's wrappers alone.
EMPTY_REPAINT = len(tr.BEGIN_SYNC) + len(tr.END_SYNC)


def ms(ns, digits=1):
    return f"{ns / NS_PER_MS:.{digits}f}"


def kib(n):
    return f"{n:,} KiB"


def fade_cell(f):
    seen = f"{f['span']}" + (f"/{f['steps']}" if f["steps"] else "")
    err = (f["measured_ns"] - f["ideal_ns"]) / NS_PER_MS
    return f"{seen} st: {ms(f['measured_ns'])} vs {ms(f['ideal_ns'])} ms ({err:+.2f})"


def peak_kib(r):
    """The program's peak resident memory, VmHWM as it stood when the program gave the
    terminal back (and at the samples before). The child's ru_maxrss cannot serve: the
    kernel keeps in it the resident size of the forked driver before the exec."""
    samples = [r["memory_at_end"]] + r["memory_samples"]
    return max(s.get("VmHWM", 0) for s in samples)


def worst_fade_error_ns(fades):
    return max((abs(f["measured_ns"] - f["ideal_ns"]) for f in fades), default=0)


def fade_bytes(result):
    """Bytes of the fade frames, and against a naive repaint of each frame's screen; the
    share is taken over frames whose screen shows something to repaint (a blank screen's
    fade writes palette entries in palette mode, and a naive repaint writes nothing)."""
    sizes = [s for f in result["fades"] for s in f["sizes"]]
    if not sizes:
        return None
    out = {"mean": sum(sizes) / len(sizes), "max": max(sizes), "frames": len(sizes),
           "naive_mean": None, "ratio_mean": None, "ratio_max": None}
    pairs = [(s, n) for f in result["fades"] for s, n in zip(f["sizes"], f["naive"] or [])
             if n > EMPTY_REPAINT]
    if pairs:
        out["naive_mean"] = sum(n for _, n in pairs) / len(pairs)
        out["ratio_mean"] = sum(s for s, _ in pairs) / sum(n for _, n in pairs)
        out["ratio_max"] = max(s / n for s, n in pairs)
        out["blank_frames"] = len(sizes) - len(pairs)
    return out


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(lines)


def lateness_cell(fades):
    values = sorted(v for f in fades for v in f["lateness_ns"])
    if not values:
        return ""
    return (f"{ms(values[len(values) // 2], 3)} / {ms(values[int(len(values) * 0.99)], 3)}"
            f" / {ms(values[-1], 3)} ms")


def report(alone, by_mode, many, machine_note, goals_out):
    """The table, each road a column; then where allocations come from, the many copies
    and the goals."""
    all_roads = roads()
    alone_of = {r["road"]: r for r in alone}
    mode_of = {mode: {r["road"]: r for r in rs} for mode, rs in by_mode.items()}
    header = [""] + [road.title for road in all_roads]
    rows = []

    def row(what, cell, source=alone_of):
        cells = []
        for road in all_roads:
            r = source.get(road.name)
            cells.append(cell(r) if r else "")
        rows.append([what] + cells)

    if alone:
        rows.append(["**alone, 24-bit colour**"] + [""] * len(all_roads))
        row("ideal road time (headless machine)", lambda r: f"{r['ideal_ns'] / 1e9:.3f} s")
        row("wall time, start to exit", lambda r: f"{r['wall_ns'] / 1e9:.3f} s")
        row("wall / ideal", lambda r: f"{r['wall_ns'] / r['ideal_ns']:.4f}")
        row("- start-up, to the first frame", lambda r: f"{ms(r['start_ns'])} ms")
        row("- the road, first frame to restore",
            lambda r: f"{r['road_ns'] / 1e9:.3f} s ({r['road_ns'] / r['ideal_ns']:.4f})")
        row("- ending, restore to exit", lambda r: f"{ms(r['end_ns'])} ms")
        row("exit code, archive made", lambda r: f"{r['exit_code']}, " +
            (", ".join(f for f in r["files"] if f.endswith(".ZIP")) or "none"))
        row("fades seen / in the headless run",
            lambda r: f"{len(r['fades'])} / {len(r['expected_fades'])}")
        most = max(len(r["fades"]) for r in alone)
        for k in range(most):
            row(f"fade {k + 1}: steps seen/taken, measured vs ideal ms (error)",
                lambda r, k=k: fade_cell(r["fades"][k]) if k < len(r["fades"]) else "")
        row("worst fade error", lambda r: f"{ms(worst_fade_error_ns(r['fades']), 2)} ms = "
            f"{worst_fade_error_ns(r['fades']) / tr.FRAME_NS:.2f} frame")
        row("fade frame after its frame's start, median / p99 / max",
            lambda r: lateness_cell(r["fades"]))
        row("CPU (user+system), share of wall",
            lambda r: f"{r['cpu_s']:.3f} s = {100 * r['cpu_s'] / (r['wall_ns'] / 1e9):.3f} %")

        def waiting(r):
            return "; ".join(f"{what}: {100 * w['sched_ns'] / w['wall_ns']:.3f} % "
                             f"({ms(w['sched_ns'], 2)} ms in {w['wall_ns'] / 1e9:.1f} s)"
                             for what, w in r["waits"].items())

        def floor(r):
            return "; ".join(f"{100 * w['floor']['sched_ns'] / w['floor']['wall_ns']:.3f} %"
                             for w in r["waits"].values() if "floor" in w)
        row("CPU while a key is awaited", waiting)
        row(f"- a bare loop beside it, a frame of {BANNER_FRAME_BYTES} B at every frame",
            floor)
        row("peak RSS (VmHWM)", lambda r: kib(peak_kib(r)))
        row("- resident at the end: anonymous / file-backed",
            lambda r: f"{kib(r['memory_at_end'].get('RssAnon', 0))} / "
                      f"{kib(r['memory_at_end'].get('RssFile', 0))}")
    for mode in ("24bit", "256", "16", "palette"):
        if mode not in mode_of:
            continue
        rows.append([f"**{mode}** (KAVRO_TERMINAL={MODES[mode]})"] + [""] * len(all_roads))

        def bytes_cell(r):
            b = fade_bytes(r)
            if not b:
                return "no fade frames found"
            return f"{b['mean']:.0f} / {b['max']} B"

        def naive_cell(r):
            b = fade_bytes(r)
            if not b or b["naive_mean"] is None:
                return ""
            return (f"{b['naive_mean']:.0f} B; {100 * b['ratio_mean']:.1f} % "
                    f"(worst frame {100 * b['ratio_max']:.1f} %)")
        row("bytes per fade frame, mean / max", bytes_cell, mode_of[mode])
        row("naive 24-bit repaint of those frames; share", naive_cell, mode_of[mode])
        row("fades seen, frames, bytes in all",
            lambda r: f"{len(r['fades'])}, {r['frames']}, {r['bytes']:,} B", mode_of[mode])
        if mode in ("256", "16", "palette"):
            row("worst fade error, median / p99 / max lateness",
                lambda r: f"{ms(worst_fade_error_ns(r['fades']), 2)} ms; "
                          f"{lateness_cell(r['fades'])}", mode_of[mode])
        if mode == "24bit":
            def alloc_cell(r):
                a = r.get("alloc")
                if not a:
                    return "not measured"
                p = a["phases"]
                return f"{p.get('road', 0)} on the road, {p.get('exit', 0)} in the ending"
            row("heap allocations after the first frame", alloc_cell, mode_of[mode])
    lines = [machine_note, "", table(header, rows)]

    # Where allocations after start-up come from.
    sites = {}
    for r in by_mode.get("24bit", []):
        for site in (r.get("alloc") or {}).get("sites", []):
            where = site["function"]
            if site["innermost"] != where:
                where += f" (through {site['innermost']})"
            entry = sites.setdefault(where, [0, 0, set()])
            entry[0] += site["road"]
            entry[1] += site["exit"]
            entry[2].add(r["road"])
    if sites:
        lines += ["", "Heap allocations after the first frame (24-bit runs with the counter), by",
                  "the innermost function of the executable on the call stack that is not the",
                  "standard library's:", ""]
        lines.append(table(["function", "on the road", "in the ending", "roads"],
                           [[f, a, b, ", ".join(sorted(rs))]
                            for f, (a, b, rs) in sorted(sites.items(),
                                                         key=lambda x: -x[1][0] - x[1][1])]))
    for m in many:
        lines += ["", m["text"]]
    lines += ["", table(["goal", "", "measured"],
                        [[name, "PASS" if passed else "FAIL", figure]
                         for name, passed, figure in goals_out])]
    return "\n".join(lines)


def goals(alone, by_mode, many):
    out = []
    frame = tr.FRAME_NS
    if alone:
        worst = max(worst_fade_error_ns(r["fades"]) for r in alone)
        missing = sum(len(r["fades"]) != len(r["expected_fades"]) for r in alone)
        out.append(("every fade within one frame of its ideal, alone",
                    worst <= frame and not missing,
                    f"worst {ms(worst, 2)} ms = {worst / frame:.2f} frame" +
                    (f"; {missing} roads with fades missing" if missing else "")))
    for m in many:
        out.append((f"every fade within one frame of its ideal, among the copies {m['where']}",
                    m["worst_fade_ns"] <= frame,
                    f"worst {ms(m['worst_fade_ns'], 2)} ms = {m['worst_fade_ns'] / frame:.2f} "
                    "frame"))
    if alone:
        ratio = max(r["wall_ns"] / r["ideal_ns"] for r in alone)
        out.append(("each road within 1 % of its ideal time, alone", ratio <= 1.01,
                    f"worst wall / ideal {ratio:.4f}"))
    for m in many:
        out.append((f"each road within 1 % of its ideal time, among the copies {m['where']}",
                    m["worst_ratio"] <= 1.01, f"worst wall / ideal {m['worst_ratio']:.4f}"))
    if alone:
        share = max(r["cpu_s"] / (r["wall_ns"] / 1e9) for r in alone)
        out.append(("under 0.5 % of one core over a road, one run alone (9 s or more awaiting a key)",
                    share < 0.005,
                    f"worst {100 * share:.3f} %"))
        # Measurable: a clock tick's worth or more, or more than 0.01 % of the wait.
        idle = [(f"{r['road']}, {what}", w) for r in alone for what, w in r["waits"].items()
                if what not in MOVING_WAITS]
        out.append(("no measurable CPU while a key is awaited, nothing moving",
                    all(w["sched_ns"] < max(CLOCK_TICK_NS, w["wall_ns"] // 10000)
                        for _, w in idle),
                    "; ".join(f"{name}: {100 * w['sched_ns'] / w['wall_ns']:.3f} %"
                              for name, w in idle)))
        # The banner shows a new frame at every frame of the clock, as it must; what that
        # costs is measured by the bare loop beside it. The program may not take more
        # than a quarter more than the loop does.
        moving = [(f"{r['road']}, {what}", w) for r in alone for what, w in r["waits"].items()
                  if what in MOVING_WAITS and "floor" in w]
        if moving:
            out.append(("while the banner moves, no more than a bare loop with its frames "
                        "(+25 %)",
                        all(w["sched_ns"] <= 1.25 * w["floor"]["sched_ns"] for _, w in moving),
                        "; ".join(f"{name}: {100 * w['sched_ns'] / w['wall_ns']:.3f} %, the "
                                  f"loop {100 * w['floor']['sched_ns'] / w['floor']['wall_ns']:.3f} %"
                                  for name, w in moving)))
        rss = max(peak_kib(r) for r in alone)
        out.append(("peak RSS under 4 MiB", rss < 4096, f"worst {kib(rss)}"))
    worst_mode = []
    for mode, results in by_mode.items():
        for r in results:
            b = fade_bytes(r)
            if b and b["ratio_max"] is not None:
                worst_mode.append((b["ratio_max"], mode, r["road"]))
    if worst_mode:
        ratio, mode, road = max(worst_mode)
        out.append(("a fade frame at most a quarter of a naive repaint", ratio <= 0.25,
                    f"worst {100 * ratio:.1f} % ({mode}, {road}); " +
                    ", ".join(f"{m} {100 * max(x for x, mm, _ in worst_mode if mm == m):.1f} %"
                              for m in by_mode)))
    if "palette" in by_mode:
        biggest = max((fade_bytes(r) or {"max": 0})["max"] for r in by_mode["palette"])
        out.append(("a fade frame under 400 bytes in palette mode", biggest < 400,
                    f"largest {biggest} B"))
    return out


def summarise_many(results, copies, cpus, driver_cpu, elapsed_s, driver_apart,
                   busiest):
    ok = [r for r in results if r["exit_code"] == 0 and r["wall_ns"]]
    worst = max(ok, key=lambda r: r["wall_ns"] / r["ideal_ns"])
    worst_fade = max(worst_fade_error_ns(r["fades"]) for r in ok)
    # Which fade of the road is worst, by how many copies it is worst in.
    worst_index = {}
    for r in ok:
        if r["fades"]:
            errors = [abs(f["measured_ns"] - f["ideal_ns"]) for f in r["fades"]]
            if max(errors) > tr.FRAME_NS:
                k = errors.index(max(errors)) + 1
                worst_index[k] = worst_index.get(k, 0) + 1
    over_a_frame = ", ".join(f"fade {k} in {n}" for k, n in sorted(worst_index.items()))
    fades_ok = sum(len(r["fades"]) == len(r["expected_fades"]) and
                   all(f["span"] == f["ideal_span"] for f in r["fades"]) for r in ok)
    late = sorted(v for r in ok for f in r["fades"] for v in f["lateness_ns"])
    cpu_s = sum(r.get("cpu_s", 0) for r in results)
    peaks = [peak_kib(r) for r in ok]
    pss = [s.get("Pss", 0) for r in ok for s in r["memory_samples"][:1]]
    rss_now = [s.get("VmRSS", 0) for r in ok for s in r["memory_samples"][:1]]
    where = f"on {cpus} cores" if cpus else "on every core"
    text = table(
        [f"Escape road, {copies} copies started together {where}", ""],
        [["started", "all made ready first, then let go at once" +
          ("; the driver on a core of its own" if driver_apart else "")],
         ["ended with exit code 0", f"{len(ok)} of {len(results)}"],
         ["worst copy: wall / ideal", f"{worst['wall_ns'] / 1e9:.3f} s / "
          f"{worst['ideal_ns'] / 1e9:.3f} s = {worst['wall_ns'] / worst['ideal_ns']:.4f}"],
         ["- its start-up, road (first frame to restore), ending",
          f"{ms(worst['start_ns'])} ms, {worst['road_ns'] / 1e9:.3f} s "
          f"({worst['road_ns'] / worst['ideal_ns']:.4f}), {ms(worst['end_ns'])} ms"],
         ["median copy: wall / ideal",
          f"{sorted(r['wall_ns'] / r['ideal_ns'] for r in ok)[len(ok) // 2]:.4f}"],
         ["copies whose fades all showed every step", f"{fades_ok} of {len(ok)}"],
         ["worst fade error", f"{ms(worst_fade, 2)} ms ({worst_fade / tr.FRAME_NS:.2f} frame)"],
         ["copies with a fade more than a frame off: which fade",
          f"{sum(worst_index.values())}: {over_a_frame}" if worst_index else "none"],
         ["fade frame after its frame start (median/p99/max)",
          f"{ms(late[len(late) // 2], 3)} / {ms(late[int(len(late) * 0.99)], 3)} / "
          f"{ms(late[-1], 3)} ms" if late else ""],
         ["CPU of all copies (user+system)", f"{cpu_s:.2f} s in {elapsed_s:.1f} s "
          f"({100 * cpu_s / elapsed_s:.1f} % of one core)"],
         ["the driver's own CPU while they ran; its busiest second",
          f"{driver_cpu:.2f} s ({100 * driver_cpu / elapsed_s:.1f} % of one core); "
          f"{100 * busiest:.0f} % busy"],
         ["peak RSS (VmHWM), sum over copies (shared pages counted in each)",
          f"{sum(peaks) / 1024:.1f} MiB (largest copy {kib(max(peaks))})"],
         ["memory of all copies at the menu: sum of PSS / of RSS",
          f"{sum(pss) / 1024:.1f} MiB / {sum(rss_now) / 1024:.1f} MiB"]])
    return {"text": text, "worst_ratio": worst["wall_ns"] / worst["ideal_ns"],
            "worst_fade_ns": worst_fade, "where": where}



def menu_fade(result):
    """The menu's fade in: the last fade that starts, in the headless run, before the menu
    takes its first key."""
    ready_ns = menu_ready_ms() * NS_PER_MS
    before = [f for f in result["fades"] if f["ideal_start_slot"] is not None and
              tr.frame_start_ns(f["ideal_start_slot"]) < ready_ns]
    if not before:
        raise SystemExit(f"{result['label']}: no fade before the menu to plot")
    return before[-1]


def plot_fade(fade, path, title, note):
    """One fade frame by frame, on two panels over the frames of the clock: when each
    frame came from the fade's first, against an exact fade; how long after its frame's
    start each came, which is 0 for an exact fade."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    frame_ms = tr.FRAME_NS / NS_PER_MS
    slots = fade["slots"]
    measured = [o / NS_PER_MS for o in fade["offsets_ns"]]
    late = [v / NS_PER_MS for v in fade["lateness_ns"]]
    every = range(slots[-1] + 1)
    exact = [tr.frame_start_ns(k) / NS_PER_MS for k in every]

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9.6, 7.2), dpi=100, sharex=True,
                                      layout="constrained")
    fig.suptitle(title, fontsize=14, fontweight="bold")
    top.set_title(f"{len(slots)} frames written in {len(every)} frames of the clock; a step "
                  "that changes no 6-bit colour writes nothing", fontsize=10)
    top.plot(every, exact, color="0.55", linewidth=2, zorder=1,
             label=f"exact: frame k at k \u00d7 {frame_ms:.3f} ms "
                   f"({NS_PER_MS * 1000 / tr.FRAME_NS:.3f} Hz), "
                   f"last at {exact[-1]:.2f} ms")
    top.scatter(slots, measured, s=14, color="tab:blue", zorder=2,
                label=f"measured: when each frame was read, last at {measured[-1]:.2f} ms")
    top.set_ylabel("ms from the fade's first frame")
    top.set_ylim(bottom=0)
    top.legend(loc="upper left", fontsize=10)

    worst = max(late)
    bottom.axhline(0, color="0.55", linewidth=2, zorder=1,
                   label="exact: every frame at its frame's start, 0 ms")
    bottom.plot(slots, late, color="tab:red", linewidth=0.8, marker="o", markersize=3.5,
                zorder=2, label=f"measured: median {sorted(late)[len(late) // 2]:.3f} ms, "
                                f"worst {worst:.3f} ms")
    if 3 * worst < frame_ms:
        # A frame's length would flatten the measured points: it is told, not drawn.
        high = max(worst, 0.001)
        bottom.set_ylim(-0.05 * high, 1.45 * high)
        bottom.text(0.99, 0.95, f"one frame late would be {frame_ms:.3f} ms:\n"
                    f"off this scale, {frame_ms / high:.0f} \u00d7 the worst here",
                    transform=bottom.transAxes, ha="right", va="top", fontsize=10)
    else:
        bottom.axhline(frame_ms, color="tab:green", linestyle="--",
                       label=f"one frame late, {frame_ms:.3f} ms")
        bottom.set_ylim(-0.05 * worst, 1.45 * max(worst, frame_ms))
    bottom.set_ylabel("ms after its frame's start")
    bottom.set_xlabel(f"frame of the fade, from its first step written (one frame = "
                      f"{frame_ms:.3f} ms)")
    bottom.legend(loc="upper left", fontsize=10)
    for ax in (top, bottom):
        ax.grid(color="0.9")
        ax.set_xlim(-1, len(every))
    # The note under the axes, in a strip the layout leaves free.
    fig.get_layout_engine().set(rect=(0, 0.03, 1, 0.97))
    fig.text(0.99, 0.008, note, ha="right", va="bottom", fontsize=8, color="0.35")
    fig.savefig(path)
    plt.close(fig)
