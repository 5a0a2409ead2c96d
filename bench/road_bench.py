#!/usr/bin/env python3
"""The road benchmark: the real program, a release build, driven through whole roads in
pseudo-terminals of 80x25 by key scripts with key times, every byte it writes recorded
with its time; then the same scripts in the headless machine (virtual time) for the ideal.

    python3 bench/road_bench.py --binary build/bench/kavro-appgen \\
        --ideal build/bench/bench/kavro-road-ideal \\
        --alloc-shim build/bench/bench/libkavro-alloc-count.so \\
        [--frame-floor build/bench/bench/kavro-frame-floor] [--copies 200] \\
        [--many-cpus all,2] [--runs alone,modes,many] [--plot docs/fade_timing.png] \\
        [--markdown FILE] [--json FILE] [--quick]

Each road runs alone in 24-bit colour for its timing, CPU and memory, with a bare loop
beside it (kavro-frame-floor) that writes a banner-sized frame at every frame, to show what
that alone costs on this machine; then once in every colour mode at the same time (256,
16, palette, and 24-bit again with the allocation counter preloaded) for the bytes; then
the Escape road in many copies, all forked first and let go at once, once for each entry
of --many-cpus (all cores, or the copies on that many cores and the driver on another). It prints one table, the goals with PASS or FAIL, and draws one fade
frame by frame. A missed goal is reported, not an error: the exit code says only whether
the runs could be made and read.

--quick runs the Escape road once and prints what it found, timing nothing.
"""
import argparse
import importlib.util
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from kit import terminal as tr  # noqa: E402
from road import analyse, fades, report, roads, run  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--ideal", required=True, help="kavro-road-ideal")
    parser.add_argument("--alloc-shim", help="libkavro-alloc-count.so")
    parser.add_argument("--frame-floor", help="kavro-frame-floor (default: beside --ideal)")
    parser.add_argument("--pty-start", help="kavro-pty-start (default: beside --ideal)")
    parser.add_argument("--copies", type=int, default=200)
    parser.add_argument("--plot")
    parser.add_argument("--markdown")
    parser.add_argument("--json")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", default="alone,modes,many,fades,startup,cpu",
                        help="which runs to make: alone, modes, many, fades, startup, cpu "
                             "(comma-separated)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of the fades, runs of the start-ups and of each road's "
                             "CPU, for their spread")
    parser.add_argument("--peers", help="where the kavro-peer-* programs are (default: "
                                        "beside --ideal)")
    parser.add_argument("--many-cpus", default="all",
                        help="cores for the many copies, a run each: all, or a number, "
                             "such as all,2")
    args = parser.parse_args()
    if args.plot and not args.quick:
        if "alone" not in args.runs.split(","):
            parser.error("--plot draws a fade of the alone runs: --runs must include alone")
        if importlib.util.find_spec("matplotlib") is None:
            # Debian's python3-matplotlib belongs to Debian's interpreter; it is looked
            # for now, before the runs, not at their end.
            if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
                os.execv("/usr/bin/python3", ["/usr/bin/python3", "-B", *sys.argv])
            raise SystemExit("--plot needs python3-matplotlib (make bench-deps installs it)")
    binary = os.path.abspath(args.binary)
    # The ideal runs in a directory of its own: its path may not be relative.
    ideal_binary = os.path.abspath(args.ideal)
    shim = os.path.abspath(args.alloc_shim) if args.alloc_shim else None
    floor_binary = os.path.abspath(args.frame_floor or os.path.join(
        os.path.dirname(ideal_binary), "kavro-frame-floor"))
    run.PTY_START = os.path.abspath(args.pty_start or os.path.join(
        os.path.dirname(ideal_binary), "kavro-pty-start"))
    for helper in (binary, ideal_binary, floor_binary, run.PTY_START):
        if not os.access(helper, os.X_OK):
            raise SystemExit(f"{helper}: not found or not executable (make bench builds it)")
    all_roads = roads.roads()
    ideals = {road.name: roads.ideal_of(ideal_binary, road) for road in all_roads}

    if args.quick:
        child = run.Child(all_roads[0], "24bit", binary)
        run.run_children([child], 120)
        r = analyse.analyse(child, ideals["escape"])
        print(json.dumps({"exit_code": r["exit_code"], "frames": r["frames"],
                          "fades": [[f["span"], f["ideal_span"]] for f in r["fades"]],
                          "expected": [e["span"] for e in r["expected_fades"]],
                          "files": r["files"]}))
        return 0

    cores = os.cpu_count()
    runs = set(args.runs.split(","))
    print(f"road benchmark: {binary} on {cores} cores", flush=True)
    alone = []
    if "alone" in runs:
        for road in all_roads:
            print(f"  {road.name} alone, 24-bit ...", flush=True)
            # The frame floor beside it, to the end of the road's last wait.
            floor = run.FrameFloor(floor_binary, max(end for _, _, end in road.waits) // 1000 + 2)
            child = run.Child(road, "24bit", binary, companions=[floor])
            run.run_children([child, floor], 400)
            alone.append(analyse.analyse(child, ideals[road.name]))

    by_mode = {}
    if "modes" in runs:
        print("  every colour mode at once ...", flush=True)
        children = [run.Child(road, mode, binary,
                          alloc_shim=shim if mode == "24bit" else None)
                    for mode in roads.MODES for road in all_roads]
        run.run_children(children, 400)
        for child in children:
            by_mode.setdefault(child.mode, []).append(analyse.analyse(child, ideals[child.road.name]))

    many = []
    if "many" in runs and args.copies:
        for cpus in [int(c) if c != "all" else 0 for c in args.many_cpus.split(",")]:
            print(f"  the Escape road in {args.copies} copies at once "
                  f"({'all cores' if not cpus else f'{cpus} cores'}) ...", flush=True)
            children, driver_cpu, elapsed, apart = run.run_many(all_roads[0], binary,
                                                                args.copies, cpus)
            results = analyse.analyse_many(children, ideals["escape"])
            many.append(report.summarise_many(results, args.copies, cpus, driver_cpu, elapsed,
                                              apart, run.run_children.busiest_second))

    extra_text, extra_goals = [], []
    if "fades" in runs:
        print(f"  the intro's fade beside its floors and the peers, {args.rounds} rounds ...",
              flush=True)
        escape_ideal = ideals["escape"]
        # The intro's fade to black: the third fade of the Escape road.
        first_frame = escape_ideal["fades"][2]["first_frame"]
        fade_out = fades.run_fades(all_roads[0], binary, floor_binary,
                                   os.path.abspath(args.peers or os.path.dirname(ideal_binary)),
                                   first_frame, args.rounds,
                                   log=lambda text: print(text, flush=True))
        text, goal_rows = fades.fade_table(fade_out)
        extra_text.append(text)
        extra_goals += goal_rows
    if "startup" in runs:
        print(f"  start-up on a silent terminal and an answering one, {args.rounds} runs each ...",
              flush=True)
        text, goal_rows = fades.start_up_rows(fades.run_start_ups(all_roads[0], binary,
                                                                  args.rounds))
        extra_text.append(text)
        extra_goals += goal_rows
    cpu_out = None
    if "cpu" in runs:
        cpu_roads = [all_roads[0], roads.short_escape()] + all_roads[1:]
        print(f"  each road's CPU, {args.rounds} runs of each at once ...", flush=True)
        cpu_out = fades.run_cpu_spread(cpu_roads, binary, args.rounds)
        extra_text.append(fades.cpu_rows(cpu_out, cpu_roads))
        long_roads = [r.name for r in all_roads]
        medians = {name: fades.summary([x["cpu_s"] / x["wall_s"] for x in cpu_out[name]])
                   for name in long_roads if name in cpu_out}
        extra_goals.append((
            "under 0.5 % of one core over a road with 10 s or more waiting for a key (median)",
            all(m["median"] < 0.005 for m in medians.values()),
            "; ".join(f"{name} {100 * m['median']:.3f} %" for name, m in medians.items())))

    note = (f"Measured on {cores} cores ({os.uname().machine}, Linux {os.uname().release}), "
            f"{time.strftime('%Y-%m-%d')}; fades at 70.087 Hz, one frame "
            f"{tr.FRAME_NS / roads.NS_PER_MS:.3f} ms.")
    goal_list = report.goals(alone, by_mode, many) + extra_goals
    text = report.report(alone, by_mode, many, note, goal_list)
    if extra_text:
        text += "\n\n" + "\n\n".join(extra_text)
    print()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"alone": alone, "by_mode": by_mode}, f)
    if args.plot:
        fade = report.menu_fade(alone[0])
        report.plot_fade(fade, args.plot, f"The menu's fade in on the Escape road: {fade['steps']} "
                  "steps, 24-bit colour, in a pty", note)
        print(f"\nplot: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

