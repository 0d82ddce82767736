#!/usr/bin/env python3
"""Runs serv and its two peers, one after another on loopback, through the
same scenarios, and prints one Markdown table of medians (min-max) with
ratios to nginx.

serv is measured with its standard output (a line per POST) on each of
/dev/null, a pipe and a unix stream socket; the last two are drained by a
`cat` process of their own, so the server pays for the writes as it would
under `serv | logger`. Servers added with --also are measured on the kinds
named by --also-stdout (/dev/null alone by default).

Started by run.sh, which installs the tools and builds serv first. Each
measured run gets a freshly started server: a short warm-up, then the
measured load, with the server's CPU time (utime + stime of the process and
its children, from /proc) read right before and right after.
"""
import argparse
import datetime
import json
import os
import platform
import random
import re
import resource
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from idle_conns import tree_pids

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLK_TCK = os.sysconf("SC_CLK_TCK")
SERVER_CPU = "0"    # pinned mode: the server's core
CLIENT_CPU = "1"    # pinned mode: the load generator's core
# The serv binary measured; scaling.py may point it at another build.
SERV_BINARY = os.path.join(ROOT, "build", "bench", "serv")

SERVERS = ["serv", "nginx", "node"]
PORTS = {"serv": 8081, "nginx": 18081, "node": 28081}
# Servers added with --also: name -> command line with {port}.
EXTRA = {}
# The table's columns: a server with where its standard output goes.
ENTRIES = []

# Where a server's standard output goes. The entry on /dev/null keeps the
# bare server name; the others are named "serv>pipe", "serv>socket".
STDOUT_KINDS = ("null", "pipe", "socket")


def entry_name(server, kind):
    return server if kind == "null" else f"{server}>{kind}"


def split_entry(entry):
    """'serv>pipe' -> ('serv', 'pipe'); 'nginx' -> ('nginx', 'null')."""
    server, _, kind = entry.partition(">")
    return server, kind or "null"


def parse_kinds(text, option):
    kinds = [k.strip() for k in text.split(",") if k.strip()]
    bad = [k for k in kinds if k not in STDOUT_KINDS]
    if bad or not kinds:
        raise SystemExit(f"{option} {text!r}: want a comma-separated list of {', '.join(STDOUT_KINDS)}")
    return list(dict.fromkeys(kinds))

# name, description, load settings (None: the idle-connection client)
SCENARIOS = [
    ("a", "13 B POST echo, keep-alive, 64 conns",
     dict(conns=64, env=dict(BENCH_METHOD="POST", BENCH_BODY="13"))),
    ("b", "GET, keep-alive, 64 conns",
     dict(conns=64, env=dict(BENCH_METHOD="GET"))),
    ("c", "13 B POST, new connection per request, 64 conns",
     dict(conns=64, env=dict(BENCH_METHOD="POST", BENCH_BODY="13", BENCH_CLOSE="1"))),
    ("d", "1 MiB POST echo, 8 conns",
     dict(conns=8, env=dict(BENCH_METHOD="POST", BENCH_BODY=str(1 << 20)))),
    ("e", "10,000 idle keep-alive conns", None),
    ("f", "13 B POSTs pipelined 16 per write, 64 conns",
     dict(conns=64, env=dict(BENCH_METHOD="POST", BENCH_BODY="13", BENCH_PIPELINE="16"))),
]

NGINX_CONF = """\
worker_processes {workers};
{affinity}worker_rlimit_nofile {nofile};
daemon off;
master_process on;
user root;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
load_module {module};
events {{
    worker_connections {conns};
}}
http {{
    access_log off;
    keepalive_timeout 600s;
    keepalive_requests 100000000;
    client_max_body_size 0;
    client_body_buffer_size 2m;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096{listen_options};
        location / {{
            echo_read_request_body;
            echo_request_body;
        }}
    }}
}}
"""


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def cpu_seconds(pid):
    """utime + stime of the process (all its threads) and its children."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def pinning(cpus):
    """The command prefix that keeps a process on the CPUs of a taskset list,
    or none for None."""
    return ["taskset", "-c", cpus] if cpus else []


def cpu_list(text):
    """'0-2,5' -> [0, 1, 2, 5]."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def nginx_workers(server_cpus, workers):
    """The nginx.conf settings for its workers: None for the one worker of
    the scenarios above, or a count of workers that each accept on a socket
    of their own (reuseport), each pinned to one of the server's CPUs where
    those are given."""
    if workers is None:
        return dict(workers=1, affinity="", listen_options="")
    affinity = ""
    if server_cpus:
        cpus = cpu_list(server_cpus)
        if len(cpus) != workers:
            raise SystemExit(f"nginx: {workers} workers on {len(cpus)} CPUs ({server_cpus})")
        affinity = "worker_cpu_affinity " + " ".join(format(1 << c, "b") for c in cpus) + ";\n"
    return dict(workers=workers, affinity=affinity, listen_options=" reuseport")


class Server:
    """One server process, started fresh for one measured run, with its
    standard output on /dev/null or on a pipe or stream socket that a `cat`
    process drains. server_cpus and drain_cpus (taskset lists, None for no
    affinity) keep the server and the drainer apart, so the drainer takes no
    time from the server's CPUs. workers: nginx's, as nginx_workers takes
    them."""

    def __init__(self, entry, workdir, nofile, server_cpus=None, drain_cpus=None, workers=None):
        name, kind = split_entry(entry)
        self.name = name
        self.port = PORTS[name]
        self.drainer = None
        prefix = pinning(server_cpus)
        if name == "serv":
            cmd = [SERV_BINARY]
            self.stop_signal = signal.SIGINT
        elif name == "nginx":
            ngx = os.path.join(workdir, "nginx")
            os.makedirs(ngx, exist_ok=True)
            with open(os.path.join(ngx, "nginx.conf"), "w") as f:
                f.write(NGINX_CONF.format(prefix=ngx, port=self.port, nofile=nofile,
                                          conns=nofile - 100,
                                          module="/usr/lib/nginx/modules/ngx_http_echo_module.so",
                                          **nginx_workers(server_cpus, workers)))
            cmd = ["nginx", "-p", ngx, "-c", os.path.join(ngx, "nginx.conf"),
                   "-e", os.path.join(ngx, "error.log")]
            self.stop_signal = signal.SIGTERM
        elif name == "node":
            cmd = ["node", os.path.join(HERE, "node_echo.js"), str(self.port)]
            self.stop_signal = signal.SIGTERM
        else:
            # A server from outside the project (--also), e.g. a measuring stick.
            cmd = shlex.split(EXTRA[name].format(port=self.port))
            self.stop_signal = signal.SIGTERM
        if port_open(self.port):
            raise SystemExit(f"port {self.port} is already taken: stop whatever listens there first")
        # serv writes a line per POST: to /dev/null, or to a drained pipe or socket.
        if kind == "null":
            stdout, drained = subprocess.DEVNULL, None
        elif kind == "pipe":
            drained, stdout = os.pipe()
        else:
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            drained, stdout = a.detach(), b.detach()
        try:
            if drained is not None:
                self.drainer = subprocess.Popen(
                    pinning(drain_cpus) + ["cat"],
                    stdin=drained, stdout=subprocess.DEVNULL)
            with open(os.path.join(workdir, f"{name}.err"), "ab") as err:
                self.proc = subprocess.Popen(prefix + cmd, stdout=stdout, stderr=err)
        finally:
            # The server and the drainer hold the only ends: when the server
            # ends, the drainer sees end of file and ends too.
            if drained is not None:
                os.close(drained)
                os.close(stdout)
        deadline = time.monotonic() + 15
        while not port_open(self.port):
            if self.proc.poll() is not None:
                raise SystemExit(f"{name} exited at start with status {self.proc.returncode}")
            if time.monotonic() > deadline:
                self.stop()
                raise SystemExit(f"{name} did not listen on {self.port} within 15 s")
            time.sleep(0.02)   # nothing to wait on but the port itself

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.drainer:
            try:
                self.drainer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # A child the server left behind still holds the write end.
                self.drainer.kill()
                self.drainer.wait()


def run_wrk(port, conns, seconds, env, client_cpus, threads):
    cmd = pinning(client_cpus) + [
        "wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "5s",
        "-s", os.path.join(HERE, "wrk", "echo.lua"), f"http://127.0.0.1:{port}/echo"]
    out = subprocess.run(cmd, env={**os.environ, **env}, capture_output=True, text=True,
                         timeout=seconds + 60)
    m = re.search(r"^RESULT (.*)$", out.stdout, re.M)
    if not m:
        raise SystemExit(f"wrk printed no result:\n{out.stdout}\n{out.stderr}")
    return {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}


def placement(pinned):
    """(server CPUs, client CPUs) of a mode: None where nothing is pinned."""
    return (SERVER_CPU, CLIENT_CPU) if pinned else (None, None)


def measure_load(name, scenario, pinned, cfg, workdir, nofile):
    settings = scenario[2]
    threads = 1 if pinned else 2
    server_cpus, client_cpus = placement(pinned)
    server = Server(name, workdir, nofile, server_cpus, client_cpus)
    try:
        run_wrk(server.port, settings["conns"], cfg.warmup, settings["env"], client_cpus, threads)
        cpu_before = cpu_seconds(server.proc.pid)
        r = run_wrk(server.port, settings["conns"], cfg.seconds, settings["env"], client_cpus, threads)
        cpu_after = cpu_seconds(server.proc.pid)
        exited = server.proc.poll()
    finally:
        server.stop()
    seconds = r["duration_us"] / 1e6
    requests = max(r["requests"], 1)
    errors = {k[4:]: v for k, v in r.items() if k.startswith("err_") and v}
    body = int(settings["env"].get("BENCH_BODY", "0")) if settings["env"]["BENCH_METHOD"] == "POST" else 0
    # wrk does not check bodies: a server that answered without echoing shows
    # up as fewer bytes received than bodies sent.
    if r["bytes"] < r["requests"] * body:
        errors["responses shorter than the body"] = r["requests"]
    if exited is not None:
        errors["server exited during the run, status"] = exited
    return {
        "rps": r["requests"] / seconds,
        "mibps": r["requests"] * body / seconds / (1 << 20),
        "p50_ms": r["p50_us"] / 1000,
        "p99_ms": r["p99_us"] / 1000,
        "cpu_us": (cpu_after - cpu_before) / requests * 1e6,
        "errors": errors,
    }


def measure_idle(name, pinned, cfg, workdir, nofile):
    server_cpus, client_cpus = placement(pinned)
    server = Server(name, workdir, nofile, server_cpus, client_cpus)
    try:
        cmd = pinning(client_cpus) + [
            sys.executable, os.path.join(HERE, "idle_conns.py"), "--port", str(server.port),
            "--pid", str(server.proc.pid), "--count", str(cfg.idle)]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=180)
        exited = server.proc.poll()
    finally:
        server.stop()
    m = re.search(r"^IDLE (.*)$", out.stdout, re.M)
    if not m:
        raise SystemExit(f"idle_conns.py printed no result:\n{out.stdout}\n{out.stderr}")
    r = json.loads(m.group(1))
    held = r["opened"] - r["dropped"]
    errors = {}
    if held != cfg.idle:
        errors["connections not held"] = cfg.idle - held
    if not r["fresh_ok"]:
        errors["request while held not answered"] = 1
    if exited is not None:
        errors["server exited during the run, status"] = exited
    return {
        "rss_per_conn": r["rss_per_conn"] if r["rss_per_conn"] is not None else float("nan"),
        "held": held,
        "fresh_ms": r["fresh_ms"] if r["fresh_ok"] else float("nan"),
        "fresh_ok": r["fresh_ok"],
        "errors": errors,
    }


# Formatting -------------------------------------------------------------------

def fmt(v, digits):
    if v != v:  # NaN
        return "failed"
    if abs(v) >= 10000:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def cell(values, digits):
    good = [v for v in values if v == v]
    if not good:
        return "failed"
    med = statistics.median(good)
    text = fmt(med, digits)
    if len(values) > 1:
        text += f" ({fmt(min(good), digits)}–{fmt(max(good), digits)})"
    if len(good) < len(values):
        text += f" [{len(values) - len(good)} failed]"
    return text


def ratio(values, base):
    good = [v for v in values if v == v]
    good_base = [v for v in base if v == v]
    if not good or not good_base or statistics.median(good_base) == 0:
        return "–"
    return f"{statistics.median(good) / statistics.median(good_base):.2f}"


METRICS = {
    "load": [("requests/s", "rps", 0), ("p50 latency, ms", "p50_ms", 2),
             ("p99 latency, ms", "p99_ms", 2), ("server CPU, µs/request", "cpu_us", 2)],
    "d": [("MiB/s echoed", "mibps", 0), ("p50 latency, ms", "p50_ms", 1),
          ("p99 latency, ms", "p99_ms", 1), ("server CPU, µs/request", "cpu_us", 0)],
    "e": [("RSS per idle connection, bytes", "rss_per_conn", 0), ("connections held", "held", 0),
          ("new request while held, ms", "fresh_ms", 2)],
    # wrk times a pipelined batch, not a request, and its latency correction
    # assumes one request per write: only throughput and CPU are shown.
    "f": [("requests/s", "rps", 0), ("server CPU, µs/request", "cpu_us", 2)],
}


def ratio_columns():
    """(heading, numerator entry, denominator entry): serv on /dev/null to
    nginx, node to nginx, and serv to each --also entry on the same kind of
    standard output."""
    cols = []
    if "serv" in ENTRIES:
        cols.append(("serv ÷ nginx", "serv", "nginx"))
    cols.append(("node ÷ nginx", "node", "nginx"))
    for e in ENTRIES:
        server, kind = split_entry(e)
        if server in EXTRA and entry_name("serv", kind) in ENTRIES:
            cols.append((f"{entry_name('serv', kind)} ÷ {e}", entry_name("serv", kind), e))
    return cols


def table(results, modes, scenarios):
    ratios = ratio_columns()
    lines = ["| mode | scenario | metric | " + " | ".join(ENTRIES) + " | "
             + " | ".join(h for h, _, _ in ratios) + " |",
             "|---|---|---|" + "---:|" * (len(ENTRIES) + len(ratios))]
    for mode in modes:
        for key, desc, settings in scenarios:
            metrics = METRICS.get(key, METRICS["load"])
            for label, field, digits in metrics:
                vals = {e: [r[field] for r in results[(mode, key, e)]] for e in ENTRIES}
                row = [mode, f"{key}. {desc}", label] + [cell(vals[e], digits) for e in ENTRIES]
                row += [ratio(vals[a], vals[b]) for _, a, b in ratios]
                lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return (f"{os.cpu_count()} CPUs ({model}), kernel {platform.release()}, "
            f"commit {commit}{' with local changes' if dirty else ''}")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def publish(report, errors, out):
    """Prints the report's lines with the clients' errors after them, and
    writes the same to the file out where one is named."""
    if errors:
        report = report + ["", "Errors reported by the clients:"] + [f"- {e}" for e in errors]
    text = "\n".join(report)
    print(text)
    if out:
        with open(out, "w") as f:
            f.write(text + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="1 repetition, 2 s runs")
    ap.add_argument("--reps", type=int, metavar="N",
                    help="repetitions of each run (default 3, 1 with --quick); CPU per request "
                         "swings between runs on a shared machine, and more repetitions steady "
                         "the medians")
    ap.add_argument("--seed", type=int, metavar="N",
                    help="seed of the order the servers run in, new in each repetition "
                         "(default: a random seed, printed in the report)")
    ap.add_argument("--out", help="also write the report to this file")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=COMMAND",
                    help="also measure a server started by COMMAND ({port} in it is its port; "
                         "SIGTERM stops it)")
    ap.add_argument("--stdout", default="null,pipe,socket", metavar="KINDS",
                    help="where serv's standard output goes, one column each: null, pipe, socket "
                         "(default all three)")
    ap.add_argument("--also-stdout", default="null", metavar="KINDS",
                    help="the same for the --also servers (default null)")
    ap.add_argument("--only", metavar="SCENARIOS",
                    help="only these scenarios, by letter, e.g. a,f (default all)")
    ap.add_argument("--modes", default="pinned,unpinned", metavar="MODES",
                    help="pinned, unpinned or both (default both)")
    cfg = ap.parse_args()
    for i, entry in enumerate(cfg.also):
        name, _, command = entry.partition("=")
        if not name or "{port}" not in command or name in PORTS or ">" in name:
            raise SystemExit(f"--also {entry!r}: want NAME=COMMAND with {{port}} in the command")
        EXTRA[name] = command
        PORTS[name] = 38081 + 1000 * i
        SERVERS.append(name)
    serv_kinds = parse_kinds(cfg.stdout, "--stdout")
    also_kinds = parse_kinds(cfg.also_stdout, "--also-stdout")
    for name in SERVERS:
        kinds = serv_kinds if name == "serv" else also_kinds if name in EXTRA else ["null"]
        ENTRIES.extend(entry_name(name, k) for k in kinds)
    scenarios = SCENARIOS
    if cfg.only:
        keys = [k.strip() for k in cfg.only.split(",") if k.strip()]
        scenarios = [s for s in SCENARIOS if s[0] in keys]
        if not keys or len(scenarios) != len(set(keys)):
            raise SystemExit(f"--only {cfg.only!r}: want scenario letters from "
                             f"{','.join(s[0] for s in SCENARIOS)}")
    modes = [m.strip() for m in cfg.modes.split(",") if m.strip()]
    if not modes or any(m not in ("pinned", "unpinned") for m in modes):
        raise SystemExit(f"--modes {cfg.modes!r}: want pinned, unpinned or pinned,unpinned")
    if cfg.reps is not None and cfg.reps < 1:
        raise SystemExit(f"--reps {cfg.reps}: want at least 1")
    cfg.reps = cfg.reps or (1 if cfg.quick else 3)
    cfg.seconds = 2 if cfg.quick else 5
    cfg.warmup = 1
    cfg.idle = 10000

    if os.cpu_count() < 2:
        raise SystemExit("pinned mode needs two cores")
    for tool in ("wrk", "nginx", "node", "taskset", "cat"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing: run bench/run.sh, which installs it")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < cfg.idle + 1000:
        raise SystemExit(f"open-file hard limit {hard} is below {cfg.idle + 1000}")
    nofile = hard if hard != resource.RLIM_INFINITY else 1 << 20
    nofile = min(nofile, 1 << 20)
    # Servers inherit the raised limit.
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = loadavg()
    # Read now: serv was built from the tree as it is at the start.
    machine_text = machine()
    results = {}
    seed = cfg.seed if cfg.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="serv-bench-")
    try:
        for mode in modes:
            pinned = mode == "pinned"
            for rep in range(cfg.reps):
                for key, desc, settings in scenarios:
                    # A fixed order would give each server the same
                    # neighbours and the same place in the machine's drift
                    # every time: a bias in their ratios.
                    order = ENTRIES[:]
                    rng.shuffle(order)
                    for name in order:
                        log(f"[{mode} {rep + 1}/{cfg.reps}] {key}. {desc}: {name} (load {loadavg()})")
                        if settings is None:
                            r = measure_idle(name, pinned, cfg, workdir, nofile)
                        else:
                            r = measure_load(name, (key, desc, settings), pinned, cfg, workdir, nofile)
                        if r["errors"]:
                            log(f"    errors: {r['errors']}")
                        r["errors_text"] = ", ".join(f"{k} {v}" for k, v in r["errors"].items())
                        results.setdefault((mode, key, name), []).append(r)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    finished = datetime.datetime.now(datetime.timezone.utc)

    report = []
    report.append(f"Run {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC"
                  f"{' (quick mode)' if cfg.quick else ''}; {machine_text}.")
    report.append(f"Load average (1, 5, 15 min) at start {load_start}, at end {loadavg()}.")
    report.append(f"{cfg.reps} repetition(s), {cfg.seconds} s per measured run after a {cfg.warmup} s "
                  f"warm-up, a fresh server process for each run, the servers in a new random "
                  f"order each time (--seed {seed}). Cells: median (min–max). "
                  f"Pinned: server on CPU {SERVER_CPU}, wrk -t1 on CPU {CLIENT_CPU}; "
                  f"unpinned: no affinity, wrk -t2. Standard output of serv (and of the --also "
                  f"servers) on /dev/null, or with >pipe and >socket on a pipe or a unix stream "
                  f"socket drained by cat (pinned: on CPU {CLIENT_CPU}); its CPU is not counted "
                  f"as the server's.")
    report.append("")
    report.append(table(results, modes, scenarios))
    publish(report, [f"{mode} {key} {name}: {r['errors_text']}"
                     for (mode, key, name), runs in results.items() for r in runs if r["errors_text"]],
            cfg.out)


if __name__ == "__main__":
    main()
