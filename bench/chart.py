#!/usr/bin/env python3
"""Draws the benchmark's table as an SVG chart with gnuplot: requests/s and
server CPU per request for each scenario, serv beside each peer, pinned and
unpinned; bars are medians, whiskers the min-max range when the run had
repetitions. Reads the table that bench.py prints, so a recorded run can be
drawn again without running it:

    bench/chart.py build/bench/results.md build/bench/results.svg
    bench/chart.py bench/RESULTS.md bench/results.svg      # the first table in it
    bench/chart.py --table 2 bench/RESULTS.md older.svg   # the second one
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import textwrap

# The chart's two rows: the table's metric, the row's title. Scenarios
# without the metric (d has MiB/s, e no throughput) are left out of a row.
METRICS = [
    ("requests/s", "requests/s (log scale; higher is better)"),
    ("server CPU, µs/request", "server CPU per request, µs (log scale; lower is better)"),
]
# serv in blues: darkest with its standard output on /dev/null, lighter on a
# drained pipe and socket.
COLOURS = {"serv": "#1f77b4", "serv>pipe": "#6baed6", "serv>socket": "#c6dbef",
           "nginx": "#2ca02c", "node": "#ff7f0e"}
NUMBER = r"[0-9][0-9,]*(?:\.[0-9]+)?"


def parse_cell(text):
    """'69,829 (55,917–81,298)' -> (69829, 55917, 81298); '78,800' ->
    (78800, 78800, 78800); None for a failed run."""
    m = re.match(rf"\s*({NUMBER})(?:\s*\(({NUMBER})–({NUMBER})\))?", text)
    if not m:
        return None
    value, low, high = (float(g.replace(",", "")) if g else None for g in m.groups())
    return (value, low if low is not None else value, high if high is not None else value)


def read_tables(path):
    """Every results table in the file: (the 'Run ...' line before it, its
    server names, {(mode, scenario, metric): {server: cell}})."""
    tables = []
    caption = ""
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Run "):
                caption = line
            cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
            if cells and cells[:3] == ["mode", "scenario", "metric"]:
                servers = [c for c in cells[3:] if "÷" not in c]
                current = (caption, servers, {})
                tables.append(current)
                caption = ""
            elif cells and current and not set(cells[0]) <= set("-:"):
                mode, scenario, metric = cells[:3]
                current[2][(mode, scenario, metric)] = dict(zip(current[1], cells[3:]))
            elif not cells:
                current = None
    return tables


def short(scenario):
    """'c. 13 B POST, new connection per request, 64 conns' -> 'c. 13 B POST\\nnew
    connection\\nper request': the words before the connection count, in
    lines narrow enough for one group of bars."""
    words = ", ".join(p.strip() for p in scenario.split(",") if not p.strip().endswith("conns"))
    return "\\n".join(textwrap.wrap(words, 13, break_on_hyphens=False))


def gnuplot_script(caption, servers, rows, modes, out_svg, data_dir):
    lines = [
        "set terminal svg size 1300,900 dynamic noenhanced font 'sans,12' background '#ffffff'",
        f"set output '{out_svg}'",
        "set encoding utf8",
        "set style data histograms",
        "set style histogram errorbars gap 1 lw 1",
        "set style fill solid 0.85 border -1",
        "set bars 0.5",
        "set logscale y",
        "set grid ytics lc rgb '#dddddd'",
        "set key top left horizontal",
        "set xtics nomirror font ',9'",
        "set bmargin 5",
        "set ytics nomirror",
        "set border 3",
        f"set multiplot layout {len(rows)},{len(modes)} title \"{caption}\" font ',11'",
    ]
    for r, title, low, high in rows:
        lines.append(f"set yrange [{low:g}:{high:g}]")
        for mode in modes:
            data = os.path.join(data_dir, f"{r}-{mode}.dat")
            lines.append(f"set title '{mode}: {title}'")
            plots = []
            for i, server in enumerate(servers):
                c = 2 + 3 * i
                xtic = ":xtic(1)" if i == 0 else ""
                plots.append(f"'{data}' using {c}:{c + 1}:{c + 2}{xtic} title '{server}' "
                             f"lc rgb '{COLOURS.get(server, '#7f7f7f')}'")
            lines.append("plot " + ", ".join(plots))
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def draw(table, out_svg):
    caption, servers, cells = table
    modes = list(dict.fromkeys(mode for mode, _, _ in cells))
    with tempfile.TemporaryDirectory() as data_dir:
        rows = []
        ranged = False
        for r, (metric, title) in enumerate(METRICS):
            seen = []
            for mode in modes:
                with open(os.path.join(data_dir, f"{r}-{mode}.dat"), "w") as f:
                    for (m, scenario, name), by_server in cells.items():
                        if m != mode or name != metric:
                            continue
                        values = [parse_cell(by_server.get(s, "")) for s in servers]
                        # gnuplot leaves a bar out for a missing value.
                        fields = [" ".join(f"{v:g}" for v in value) if value else "NaN NaN NaN"
                                  for value in values]
                        f.write(f"\"{short(scenario)}\" " + " ".join(fields) + "\n")
                        seen += [v for value in values if value for v in value]
                        ranged |= any(value and value[1] != value[2] for value in values)
            if seen:
                # Both modes on one scale, whole decades with room above the bars.
                low = 10 ** math.floor(math.log10(min(seen)))
                high = 10 ** math.ceil(math.log10(max(seen) * 1.5))
                rows.append((r, title, low, high))
        if not rows:
            raise SystemExit("chart.py: the table has neither requests/s nor server CPU rows")
        caption = caption.replace("\\", "\\\\").replace('"', '\\"')
        if ranged:
            caption += "\\nbars: medians; whiskers: min–max over the run's repetitions"
        script = gnuplot_script(caption, servers, rows, modes, out_svg, data_dir)
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--table", type=int, default=1, help="which table of the file (1: the first)")
    ap.add_argument("results", help="a file holding bench.py's Markdown table")
    ap.add_argument("svg", help="the chart to write")
    cfg = ap.parse_args()
    tables = read_tables(cfg.results)
    if not 1 <= cfg.table <= len(tables):
        raise SystemExit(f"chart.py: {cfg.results} has {len(tables)} results table(s)")
    draw(tables[cfg.table - 1], os.path.abspath(cfg.svg))
    return 0


if __name__ == "__main__":
    sys.exit(main())
