#!/usr/bin/env python3
"""How serv's throughput grows with its CPUs, beside nginx on the same CPUs.

For each k (1, 2, 4 and 8 by default, where the machine has room), serv
runs pinned to k CPUs (taskset; it runs a loop per CPU it may use) and nginx
runs k `reuseport` workers pinned one to each of the same k CPUs, one after
the other in the same run. wrk sends 13-byte POSTs over 64 keep-alive
connections per server CPU from CPUs of its own; serv's standard output (a
line per POST) goes to /dev/null or to a pipe that `cat` drains on a CPU of
its own too. Each measured run gets a freshly started server: a warm-up, then
the measured load, with the server's CPU time and context switches (all its
threads, from /proc) read right before and right after, and nothing attached
to it.

The futex calls are counted in separate runs of serv under the same load,
after the measured ones, so that the counting costs nothing in the figures
above it: `perf stat -e syscalls:sys_enter_futex,raw_syscalls:sys_enter -p
PID` (a counter per thread, nothing sampled or recorded) where this kernel
has the tracepoints, else `strace -f -c -e trace=futex -p PID`, whose
stops slow every call and so change how often threads meet on a lock.

Started by `bench/run.sh --scaling`, which installs the tools, builds serv
Release in build/bench and gives it a network namespace of its own.
Prints one Markdown table (medians, min-max) and writes it to --out.
"""
import argparse
import datetime
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import bench
from bench import Server, cell, cpu_list, cpu_seconds, loadavg, log, machine, publish, run_wrk
from idle_conns import tree_pids

CONNS_PER_CPU = 64
LOAD = dict(BENCH_METHOD="POST", BENCH_BODY="13")
BODY = 13
FUTEX_EVENTS = ("syscalls:sys_enter_futex", "raw_syscalls:sys_enter")


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def layout(pool, k, wrk_per_cpu):
    """The CPUs of one k: the server's, the drainer's and wrk's, taken in
    order from the pool, or None where the pool is too small."""
    wrk = wrk_per_cpu * k
    if k + 1 + wrk > len(pool):
        return None
    return dict(server=cpu_text(pool[:k]), drain=cpu_text(pool[k:k + 1]),
                wrk=cpu_text(pool[k + 1:k + 1 + wrk]), wrk_threads=wrk)


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of the
    process and its children."""
    total = 0
    for p in tree_pids(pid):
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def idle_ticks(cpus):
    """(idle, all) clock ticks of these CPUs so far, from /proc/stat."""
    wanted = {f"cpu{c}" for c in cpu_list(cpus)}
    idle = total = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] in wanted:
                ticks = [int(v) for v in fields[1:9]]   # user .. steal
                idle += ticks[3] + ticks[4]             # idle, iowait
                total += sum(ticks)
    return idle, total


def usage(pid, cpus):
    """The server's CPU seconds and context switches, the CPU seconds of this
    process's children that have ended (wrk's, once it has), and the idle
    ticks of the server's CPUs."""
    return cpu_seconds(pid), context_switches(pid), children_cpu(), idle_ticks(cpus["server"])


def loaded_run(entry, k, cpus, cfg, workdir, seconds, before, after):
    """A fresh server, a warm-up, then `seconds` of load, with before(pid)
    called right before the load and after() right after it, while the
    server is still up. Returns wrk's result and the run's errors."""
    conns = CONNS_PER_CPU * k
    server = Server(entry, workdir, cfg.nofile, cpus["server"], cpus["drain"], workers=k)
    try:
        run_wrk(server.port, conns, cfg.warmup, LOAD, cpus["wrk"], cpus["wrk_threads"])
        before(server.proc.pid)
        try:
            r = run_wrk(server.port, conns, seconds, LOAD, cpus["wrk"], cpus["wrk_threads"])
        finally:
            after()
        exited = server.proc.poll()
    finally:
        server.stop()
    errors = {key[4:]: v for key, v in r.items() if key.startswith("err_") and v}
    # wrk does not check bodies: a server that answered without echoing shows
    # up as fewer bytes received than bodies sent.
    if r["bytes"] < r["requests"] * BODY:
        errors["responses shorter than the body"] = r["requests"]
    if exited is not None:
        errors["server exited during the run, status"] = exited
    return r, errors


def measure(entry, k, cpus, cfg, workdir):
    """One measured run: the server's CPU time, its context switches and
    wrk's CPU time, read before and after the load; nothing attached."""
    marks = {}

    def before(pid):
        marks["pid"], marks["before"] = pid, usage(pid, cpus)

    def after():
        marks["after"] = usage(marks["pid"], cpus)

    r, errors = loaded_run(entry, k, cpus, cfg, workdir, cfg.seconds, before, after)
    (cpu0, ctx0, wrk0, idle0), (cpu1, ctx1, wrk1, idle1) = marks["before"], marks["after"]
    seconds = r["duration_us"] / 1e6
    requests = max(r["requests"], 1)
    return {
        "rps": r["requests"] / seconds,
        "cpu_us": (cpu1 - cpu0) / requests * 1e6,
        "ctx": (ctx1 - ctx0) / requests,
        "busy": (cpu1 - cpu0) / (seconds * k),
        "wrk_busy": (wrk1 - wrk0) / (seconds * cpus["wrk_threads"]),
        "idle": (idle1[0] - idle0[0]) / max(idle1[1] - idle0[1], 1),
        "errors": errors,
    }


# Counting the futex calls ------------------------------------------------------

def perf_works():
    """Whether perf counts the syscall tracepoints here."""
    if not shutil.which("perf"):
        return False
    out = subprocess.run(["perf", "stat", "-x,", "-e", FUTEX_EVENTS[0], "true"],
                         capture_output=True, text=True)
    lines = [l for l in out.stderr.splitlines() if FUTEX_EVENTS[0] in l]
    return out.returncode == 0 and bool(lines) and lines[0].split(",")[0].isdigit()


def threads(pid):
    return [(p, t) for p in tree_pids(pid) for t in os.listdir(f"/proc/{p}/task")]


def perf_fds(pid):
    try:
        return sum(os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[perf_event]"
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def traced(tasks):
    for p, t in tasks:
        try:
            with open(f"/proc/{p}/task/{t}/status") as f:
                if re.search(r"^TracerPid:\s+0$", f.read(), re.M):
                    return False
        except OSError:
            pass
    return True


def attach(tool, pid, outfile):
    """Starts the counter on every thread of the server and returns once it
    counts on all of them (perf: an event descriptor per thread and event;
    strace: every thread traced)."""
    tasks = threads(pid)
    if tool == "perf":
        cmd = ["perf", "stat", "-x,", "-o", outfile, "-e", ",".join(FUTEX_EVENTS), "-p", str(pid)]
        ready = lambda p: perf_fds(p.pid) >= len(tasks) * len(FUTEX_EVENTS)
    else:
        cmd = ["strace", "-f", "-c", "-e", "trace=futex", "-o", outfile, "-p", str(pid)]
        ready = lambda p: traced(tasks)
    counter = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not ready(counter):
        if counter.poll() is not None or time.monotonic() > deadline:
            counter.kill()
            raise SystemExit(f"{tool} did not attach to serv (pid {pid})")
        time.sleep(0.01)   # nothing to wait on but the descriptors themselves
    return counter


def read_counts(tool, outfile):
    """{'futex': n, 'syscalls': n or None} from the counter's output."""
    with open(outfile) as f:
        text = f.read()
    if tool == "perf":
        counts = {}
        for line in text.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] in FUTEX_EVENTS and fields[0].isdigit():
                counts[fields[2]] = int(fields[0])
        if FUTEX_EVENTS[0] not in counts:
            raise SystemExit(f"perf counted no futex calls:\n{text}")
        return {"futex": counts[FUTEX_EVENTS[0]], "syscalls": counts.get(FUTEX_EVENTS[1])}
    m = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?futex$", text, re.M)
    return {"futex": int(m.group(1)) if m else 0, "syscalls": None}


def count(entry, k, cpus, cfg, workdir, tool):
    """A run like a measured one with the counter attached to serv after the
    warm-up and stopped after the load, while serv is still up."""
    outfile = os.path.join(workdir, "counts")
    counters = []

    def stop():
        if counters:
            counters[0].send_signal(signal.SIGINT)
            counters[0].wait(timeout=30)

    r, errors = loaded_run(entry, k, cpus, cfg, workdir, cfg.count_seconds,
                           lambda pid: counters.append(attach(tool, pid, outfile)), stop)
    counts = read_counts(tool, outfile)
    requests = max(r["requests"], 1)
    return {
        "futex": counts["futex"] / requests,
        "syscalls": counts["syscalls"] / requests if counts["syscalls"] is not None else float("nan"),
        "rps": r["requests"] / (r["duration_us"] / 1e6),
        "errors": errors,
    }


# The report --------------------------------------------------------------------

def med(values):
    good = [v for v in values if v == v]
    return statistics.median(good) if good else float("nan")


def quotient(a, b):
    return "–" if not (a == a and b == b) or b == 0 else f"{a / b:.2f}"


def table(results, counts, ks, entries):
    lines = ["| CPUs (k) | server | requests/s | requests/s per CPU | ÷ k × its 1-CPU rate | serv ÷ nginx "
             "| futex calls/request | context switches/request | server CPU, µs/request "
             "| server CPU busy, of k | server's CPUs idle | wrk CPU busy |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for k in ks:
        for entry in entries:
            runs = results.get((k, entry))
            if not runs:
                continue
            rps = [r["rps"] for r in runs]
            one = results.get((1, entry))
            base = k * med([r["rps"] for r in one]) if one else float("nan")
            nginx = results.get((k, "nginx"))
            vs_nginx = (quotient(med(rps), med([r["rps"] for r in nginx]))
                        if nginx and entry != "nginx" else "–")
            c = counts.get((k, entry))
            futex = cell([x["futex"] for x in c], 3) if c else "–"
            row = [str(k), entry, cell(rps, 0), cell([v / k for v in rps], 0), quotient(med(rps), base),
                   vs_nginx, futex, cell([r["ctx"] for r in runs], 3), cell([r["cpu_us"] for r in runs], 2),
                   cell([r["busy"] for r in runs], 2), cell([r["idle"] for r in runs], 2),
                   cell([r["wrk_busy"] for r in runs], 2)]
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def count_table(results, counts, entries):
    """The counting runs: what they counted, and their rate beside the
    measured runs' (how much the counter itself cost)."""
    lines = ["| CPUs (k) | server | futex calls/request | system calls/request | requests/s while counted "
             "| ÷ measured requests/s |",
             "|---:|---|---:|---:|---:|---:|"]
    for (k, entry), c in sorted(counts.items(), key=lambda kv: (kv[0][0], entries.index(kv[0][1]))):
        rps = [x["rps"] for x in c]
        syscalls = [x["syscalls"] for x in c]
        # strace counts the futex calls alone.
        syscalls_text = cell(syscalls, 2) if any(v == v for v in syscalls) else "–"
        lines.append(f"| {k} | {entry} | {cell([x['futex'] for x in c], 3)} | "
                     f"{syscalls_text} | {cell(rps, 0)} | "
                     f"{quotient(med(rps), med([r['rps'] for r in results[(k, entry)]]))} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--serv", default=bench.SERV_BINARY, help="the serv binary (default: build/bench/serv)")
    ap.add_argument("--ks", default="1,2,4,8", metavar="LIST",
                    help="server CPU counts (default 1,2,4,8; a k the CPUs have no room for is left out)")
    ap.add_argument("--stdout", default="null,pipe", metavar="KINDS",
                    help="serv's standard output: null, pipe or both (default both)")
    ap.add_argument("--no-nginx", action="store_true", help="measure serv alone")
    ap.add_argument("--cpus", metavar="LIST",
                    help="the CPUs to use, e.g. 2-14 (default: all this process may use); the server "
                         "takes the first k, the drainer the next, wrk the ones after")
    ap.add_argument("--wrk-per-cpu", type=int, default=2, metavar="N",
                    help="wrk threads (and CPUs) per server CPU (default 2: on loopback wrk spends "
                         "a little more CPU per request than the server does, so one per server "
                         "CPU would make wrk the limit)")
    ap.add_argument("--reps", type=int, metavar="N", help="repetitions (default 3, 1 with --quick)")
    ap.add_argument("--seconds", type=float, metavar="S", help="measured run (default 5, 2 with --quick)")
    ap.add_argument("--count-seconds", type=float, metavar="S",
                    help="counting run (default 3, 2 with --quick)")
    ap.add_argument("--futex", default="auto", choices=("auto", "perf", "strace", "none"),
                    help="how futex calls are counted (default: perf where the tracepoints work, "
                         "else strace)")
    ap.add_argument("--quick", action="store_true", help="1 repetition, 2 s runs")
    ap.add_argument("--seed", type=int, metavar="N", help="seed of the run order (default random, printed)")
    ap.add_argument("--out", help="also write the report to this file")
    cfg = ap.parse_args()
    cfg.reps = cfg.reps or (1 if cfg.quick else 3)
    cfg.seconds = cfg.seconds or (2 if cfg.quick else 5)
    cfg.count_seconds = cfg.count_seconds or (2 if cfg.quick else 3)
    cfg.warmup = 1
    if cfg.reps < 1 or cfg.wrk_per_cpu < 1:
        raise SystemExit("--reps and --wrk-per-cpu: at least 1")
    # wrk takes whole seconds.
    cfg.seconds, cfg.count_seconds = max(1, round(cfg.seconds)), max(1, round(cfg.count_seconds))
    kinds = [s.strip() for s in cfg.stdout.split(",") if s.strip()]
    if not kinds or any(s not in ("null", "pipe") for s in kinds):
        raise SystemExit(f"--stdout {cfg.stdout!r}: want null, pipe or null,pipe")
    entries = [bench.entry_name("serv", s) for s in dict.fromkeys(kinds)]
    if not cfg.no_nginx:
        entries.append("nginx")
    bench.SERV_BINARY = os.path.abspath(cfg.serv)
    if not os.access(bench.SERV_BINARY, os.X_OK):
        raise SystemExit(f"{cfg.serv}: no serv binary there (run bench/run.sh --scaling, which builds it)")
    for tool in ["wrk", "taskset", "cat"] + ([] if cfg.no_nginx else ["nginx"]):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing: run bench/run.sh --scaling, which installs it")
    tool = cfg.futex
    if tool == "auto":
        tool = "perf" if perf_works() else "strace" if shutil.which("strace") else "none"
    elif tool == "perf" and not perf_works():
        raise SystemExit("perf does not count syscalls:sys_enter_futex here")
    elif tool == "strace" and not shutil.which("strace"):
        raise SystemExit("strace is missing")

    pool = sorted(cpu_list(cfg.cpus)) if cfg.cpus else sorted(os.sched_getaffinity(0))
    ks, layouts, left_out = [], {}, []
    for k in dict.fromkeys(int(x) for x in cfg.ks.split(",") if x.strip()):
        cpus = layout(pool, k, cfg.wrk_per_cpu)
        if cpus is None:
            left_out.append(f"k = {k} needs {k + 1 + cfg.wrk_per_cpu * k} CPUs (server, drainer, "
                            f"{cfg.wrk_per_cpu * k} for wrk) and {len(pool)} are there")
        else:
            ks.append(k)
            layouts[k] = cpus
    if not ks:
        raise SystemExit("no k fits these CPUs: " + "; ".join(left_out))
    for note in left_out:
        log(f"left out: {note}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    cfg.nofile = min(hard if hard != resource.RLIM_INFINITY else 1 << 16, 1 << 16)
    resource.setrlimit(resource.RLIMIT_NOFILE, (cfg.nofile, hard))

    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = loadavg()
    machine_text = machine()
    seed = cfg.seed if cfg.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    results, counts = {}, {}
    workdir = tempfile.mkdtemp(prefix="serv-scaling-")
    try:
        for rep in range(cfg.reps):
            # A fixed order would put each server at the same point of the
            # machine's drift every time.
            order = ks[:]
            rng.shuffle(order)
            for k in order:
                runs = entries[:]
                rng.shuffle(runs)
                for entry in runs:
                    log(f"[{rep + 1}/{cfg.reps}] k={k} {entry} (load {loadavg()})")
                    r = measure(entry, k, layouts[k], cfg, workdir)
                    if r["errors"]:
                        log(f"    errors: {r['errors']}")
                    results.setdefault((k, entry), []).append(r)
                # After the measured runs of this k, so a counter's cost
                # never reaches a measured figure.
                if tool != "none":
                    for entry in (e for e in entries if e != "nginx"):
                        log(f"[{rep + 1}/{cfg.reps}] k={k} {entry}: futex calls by {tool}")
                        c = count(entry, k, layouts[k], cfg, workdir, tool)
                        if c["errors"]:
                            log(f"    errors: {c['errors']}")
                        counts.setdefault((k, entry), []).append(c)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    finished = datetime.datetime.now(datetime.timezone.utc)

    counter_text = {
        "perf": "`perf stat -e syscalls:sys_enter_futex,raw_syscalls:sys_enter -p PID` (counting, "
                "not sampling)",
        "strace": "`strace -f -c -e trace=futex -p PID` (its stops slow every call: the count is "
                  "only a rough guide to contention)",
        "none": "nothing (not counted)",
    }[tool]
    report = [
        f"Run {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC{' (quick mode)' if cfg.quick else ''}; "
        f"{machine_text}.",
        f"Load average (1, 5, 15 min) at start {load_start}, at end {loadavg()}.",
        f"{cfg.reps} repetition(s), {cfg.seconds} s per measured run after a {cfg.warmup} s warm-up, "
        f"a fresh server for each run, k and the servers in a new random order each time "
        f"(--seed {seed}). 13-byte POSTs, {CONNS_PER_CPU} keep-alive connections per server CPU, "
        f"wrk -t{cfg.wrk_per_cpu}k on {cfg.wrk_per_cpu}k CPUs of its own; serv pinned to k CPUs, "
        f"nginx with k reuseport workers, one on each of the same k CPUs; serv>pipe's standard "
        f"output drained by cat on one more CPU. CPUs per k: "
        + "; ".join(f"k={k}: server {c['server']}, drainer {c['drain']}, wrk {c['wrk']}"
                    for k, c in layouts.items()) + ".",
        "Cells: median (min–max). ÷ k × its 1-CPU rate: the median over k times the same server's "
        "median on one CPU in this run. Server CPU (utime + stime) and context switches (voluntary "
        "and involuntary, every thread) from /proc, over the measured load; busy: CPU seconds over "
        "k × the run's seconds, and wrk's over its CPUs (near 1.00: the load generator may be the "
        "limit); the server's CPUs idle: their idle share in /proc/stat over the load (the server "
        "neither busy nor idle there: other work took its CPUs). Futex calls per request: from "
        f"separate {cfg.count_seconds} s runs, one per repetition, counted by {counter_text}.",
    ]
    if left_out:
        report.append("Left out: " + "; ".join(left_out) + ".")
    report += ["", table(results, counts, ks, entries)]
    if counts:
        report += ["", "The counting runs:", "", count_table(results, counts, entries)]
    publish(report, [f"k={k} {entry}: " + ", ".join(f"{a} {b}" for a, b in r["errors"].items())
                     for source in (results, counts) for (k, entry), runs in source.items()
                     for r in runs if r["errors"]],
            cfg.out)


if __name__ == "__main__":
    main()
