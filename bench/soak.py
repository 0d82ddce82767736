#!/usr/bin/env python3
"""The soak: serv under every kind of client at once for many minutes, to
show that nothing grows and no byte is wrong.

Runs the given serv binary and, all at once:
- echo clients that check every byte: bodies of 0 B to 1 MiB, declared and
  chunked, pipelined, HTTP/1.0, "100-continue", refused heads (the checker
  of the fault run, with no faults allowed);
- hostile clients: garbage, heads and bodies cut short by the end of the
  stream, resets part-way through a request or a response, 1 MiB heads;
- a few thousand idle keep-alive connections, held throughout and each
  asked one more request at the end.
Every few seconds it samples serv's resident memory, descriptors and
threads. It fails when any echo differs, when the idle connections are not
answered at the end, or when memory or descriptors trend upward after the
warm-up. Prints a summary, also as a Markdown table (--markdown FILE).

    soak.py --serv build/soak/serv [--minutes 10]

Meant to run inside a network namespace of its own (bench/soak.sh does
that): it binds port 8081 and tunes the namespace's port reuse.
"""
import argparse
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import fault_run  # noqa: E402  (the exact-response checker)

PORT = 8081


def read_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def sample(pid):
    return {
        "t": time.monotonic(),
        "rss_kib": read_status(pid, "VmRSS"),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": read_status(pid, "Threads"),
    }


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    den = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / den if den else 0.0


def hostile(rng, out):
    """One hostile connection of a random kind; only a crash or a hang counts."""
    kind = rng.choice(["garbage", "cut-head", "cut-body", "reset-request", "reset-response", "huge-head"])
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=fault_run.IO_TIMEOUT)
    except OSError:
        out.fault("hostile: cannot connect")
        return
    try:
        if kind == "garbage":
            s.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 8192))))
            s.shutdown(socket.SHUT_WR)
        elif kind == "cut-head":
            head = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n"
            s.sendall(head[:rng.randint(1, len(head) - 1)])
            s.shutdown(socket.SHUT_WR)
        elif kind == "cut-body":
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + b"b" * rng.randint(0, 4999))
            s.shutdown(socket.SHUT_WR)
        elif kind == "reset-request":
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" + b"r" * rng.randint(0, 200_000))
        elif kind == "reset-response":
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + b"s" * 300_000)
            s.recv(rng.randint(1, 4096))
        else:
            # A head of 1 MiB: within the allowance, so answered (a GET), or
            # just past it, so refused with 431.
            size = (1 << 20) - 100 if rng.random() < 0.5 else (1 << 20) + 8192
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"h" * size + b"\r\n\r\n")
        # Whatever the server answers, it must end the connection or keep
        # it usable, never hang a client that has stopped sending; the kinds
        # that reset below do not wait.
        if kind in ("garbage", "cut-head", "cut-body"):
            deadline = time.monotonic() + fault_run.IO_TIMEOUT
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                if not s.recv(65536):
                    break
            else:
                out.fault("hostile %s: connection left open" % kind)
                return
        elif kind == "huge-head":
            s.settimeout(fault_run.IO_TIMEOUT)
            first = s.recv(64)
            if not (first.startswith(b"HTTP/1.1 200 OK") or first.startswith(b"HTTP/1.1 431 ")):
                out.fault("hostile huge head: answered %r" % first)
                return
    except socket.timeout:
        out.fault("hostile %s: timed out" % kind)
        return
    except OSError:
        pass  # the server ended the connection first (reset, not connected)
    finally:
        if kind.startswith("reset"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    out.add("hostile-" + kind)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serv", required=True)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--echo-clients", type=int, default=6)
    p.add_argument("--hostile-clients", type=int, default=2)
    p.add_argument("--idle", type=int, default=3000)
    p.add_argument("--interval", type=float, default=5)
    p.add_argument("--markdown")
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Many short connections from one address: let the client reuse ports
    # in TIME_WAIT (this namespace only).
    for key, value in (("net/ipv4/tcp_tw_reuse", "1"), ("net/ipv4/ip_local_port_range", "1024 65000")):
        try:
            with open("/proc/sys/" + key, "w") as f:
                f.write(value)
        except OSError as e:
            print("note: cannot set %s: %s" % (key, e), file=sys.stderr)

    proc = subprocess.Popen([args.serv], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    log_bytes = [0]

    def drain_stdout():
        while True:
            data = proc.stdout.read1(1 << 20)
            if not data:
                return
            log_bytes[0] += len(data)

    reader = threading.Thread(target=drain_stdout, daemon=True)
    reader.start()
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                print("serv did not start", file=sys.stderr)
                return 1
            time.sleep(0.05)

    out = fault_run.Outcomes()
    start = time.monotonic()
    until = start + args.minutes * 60
    samples = [sample(proc.pid)]
    print("start: RSS %d KiB, descriptors %d, threads %d" %
          (samples[0]["rss_kib"], samples[0]["fds"], samples[0]["threads"]), flush=True)

    # The idle connections: opened first, one request each, then held. They
    # are opened over 20 s: the service's keep-alive probes follow each
    # connection's last activity, and thousands of probes at the same moment
    # overflow the loopback's packet backlog on a busy machine, so that the
    # same connections lose every probe and are reset after nine of them.
    idle = []
    for i in range(args.idle):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=fault_run.IO_TIMEOUT)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        idle.append(s)
        time.sleep(20 / args.idle)
    for s in idle:
        got = b""
        while not got.endswith(b"\r\n\r\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        if fault_run.mask(got) != b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n":
            out.fault("idle connection's first answer: %r" % got)
    print("holding %d idle connections" % len(idle), flush=True)

    def echo_worker(i):
        rng = random.Random(1000 + i)
        w = fault_run.Workload(rng, b"e%d" % i)
        while time.monotonic() < until:
            fault_run.run_connection(w, out, strict=True)
            # Bodies are kept only as long as a check needs them.
            with out.lock:
                out.bodies.clear()
                out.echoed.clear()

    def hostile_worker(i):
        rng = random.Random(2000 + i)
        while time.monotonic() < until:
            hostile(rng, out)

    workers = [threading.Thread(target=echo_worker, args=(i,)) for i in range(args.echo_clients)]
    workers += [threading.Thread(target=hostile_worker, args=(i,)) for i in range(args.hostile_clients)]
    for t in workers:
        t.start()
    next_report = start + 60
    while time.monotonic() < until:
        time.sleep(args.interval)
        if proc.poll() is not None:
            out.fault("serv ended, status %s" % proc.returncode)
            break
        samples.append(sample(proc.pid))
        if time.monotonic() >= next_report:
            s = samples[-1]
            print("%3.0f s: RSS %d KiB, descriptors %d, threads %d; %s" %
                  (s["t"] - start, s["rss_kib"], s["fds"], s["threads"],
                   ", ".join("%s %d" % kv for kv in sorted(out.counts.items()))), flush=True)
            next_report += 60
    for t in workers:
        t.join(6 * fault_run.IO_TIMEOUT)
        if t.is_alive():
            out.fault("a client never finished")

    # Every idle connection is still served.
    answered = 0
    for s in idle:
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            if fault_run.mask(got) == b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n":
                answered += 1
            else:
                out.fault("idle connection's last answer: %r" % got[:200])
        except OSError as e:
            out.fault("idle connection failed: %s" % e)
        s.close()
    time.sleep(1)  # graceful closes take 500 ms
    if proc.poll() is None:
        samples.append(sample(proc.pid))
    end = samples[-1]

    # Trends after the warm-up (the first fifth): the median of the last
    # third of the samples against the median of the first third. Memory
    # swings with the 1 MiB bodies and heads in flight; the medians do not,
    # so 2 MiB is the margin: below what a heap that keeps growing adds.
    warm = samples[0]["t"] + (samples[-1]["t"] - samples[0]["t"]) / 5
    steady = [x for x in samples[1:-1] if x["t"] >= warm]
    trends = {}
    if len(steady) >= 9:
        third = len(steady) // 3
        for key, margin in (("rss_kib", lambda m: 2048), ("fds", lambda m: max(m * 0.02, 20)),
                            ("threads", lambda m: 0)):
            early = sorted(x[key] for x in steady[:third])[third // 2]
            late = sorted(x[key] for x in steady[-third:])[third // 2]
            trends[key] = (late - early, margin(early))
            if late - early > margin(early):
                out.fault("%s trends upward: median %d in the first third after the warm-up, %d in the last" %
                          (key, early, late))
    else:
        out.fault("too few samples for a trend")

    proc.send_signal(signal.SIGINT)
    status = proc.wait(10)
    if status != 2:
        out.fault("serv did not end with status 2 on SIGINT: %s" % status)
    errors = proc.stderr.read().decode("utf-8", "replace")
    if errors:
        out.fault("standard error: %r" % errors[:300])

    peak = {k: max(x[k] for x in samples) for k in ("rss_kib", "fds", "threads")}
    first = samples[0]
    requests = sum(n for k, n in out.counts.items() if k == "exact")
    print()
    print("soak: %.1f minutes, %d echo clients, %d hostile clients, %d idle connections (%d answered at the end)" %
          ((samples[-1]["t"] - start) / 60, args.echo_clients, args.hostile_clients, len(idle), answered))
    print("exact responses %d; log output %d MiB" % (requests, log_bytes[0] >> 20))
    print("outcomes: " + ", ".join("%s %d" % kv for kv in sorted(out.counts.items())))
    rows = [("RSS, KiB", "rss_kib"), ("descriptors", "fds"), ("threads", "threads")]
    table = ["| | start | peak | end | growth after warm-up (median, last third − first third) |",
             "|---|---:|---:|---:|---:|"]
    for label, key in rows:
        growth = "%+.0f (limit %.0f)" % trends[key] if key in trends else "-"
        table.append("| %s | %d | %d | %d | %s |" % (label, first[key], peak[key], end[key], growth))
    print("\n".join(table))
    for f in out.faults:
        print("FAULT: " + f)
    verdict = "FAILED" if out.faults else "passed"
    print("soak: " + verdict)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(table) + "\n\nOutcomes: " +
                    ", ".join("%s %d" % kv for kv in sorted(out.counts.items())) + "\n")
    return 1 if out.faults else 0


if __name__ == "__main__":
    sys.exit(main())
