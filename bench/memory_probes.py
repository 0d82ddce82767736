#!/usr/bin/env python3
"""Memory and descriptor probes: serv under loads meant to make it hold on to
memory or descriptors, with its resident memory (VmRSS), address space
(VmSize) and open descriptors sampled from /proc every 0.1 s.

Probes (each starts a fresh serv):
- declared: 200 connections declare a 100 MB body and send one byte of it a
  second for 30 s, then 50 connections that declare 1 GB, each against a
  fresh serv, while another client asks for a 13-byte echo every 0.5 s;
  resident memory before, at its peak, and 5 s after the senders close.
- slow-readers: 200 connections POST 1 MiB each and never read the echo;
  resident memory before, at its peak once serv has read every body, and
  once it settles after all 200 close.
- ulimit: serv with a 400000 KiB address-space limit (ulimit -v) and 15
  loops (as many as there are CPUs, if fewer): does it start and echo, and
  does a body larger than the limit allows (1 GB declared, 600 MB sent) cost
  only its own connection?
- stalled-stdout: serv's standard output is a FIFO whose reader is held
  stopped; 2,000 clients each POST a small unique body, wait 1 s and give
  up. Descriptors at the baseline, at their peak and after the clients
  leave; then the reader resumes, and every line must come out whole, once.

It prints a Markdown table per probe and a summary of each probe against
its bound. It is a probe, not a test: it exits non-zero only when it cannot
run a probe (serv missing, no network namespace, a probe that overran its
time), never because a figure is out of bounds.

    memory_probes.py --serv build/release/serv [--only declared,ulimit] [--cpus 0-3]

--cpus pins serv (and so its loop count) to those CPUs; the default is every
CPU this process may run on. The ulimit probe always asks for 15 loops.
Each probe runs in a network namespace of its own (the script re-executes
itself there with unshare), so port 8081 may be in use outside; everything
it starts ends with it, also on failure or Ctrl+C.
"""
import argparse
import ctypes
import errno
import fcntl
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import fault_run  # noqa: E402  (waiting for serv to listen)

PORT = 8081
PROBES = ["declared", "slow-readers", "ulimit", "stalled-stdout"]
PROBE_WALL = 300          # seconds a probe may take before it is ended
MB = 1000 * 1000
BOUND_BYTES = 32 * MB     # the memory bounds: 32 MB
SAMPLE_EVERY = 0.1
SMALL = b"Hello, World!"
DATE_RE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
TIOCOUTQ = 0x5411
PR_SET_PDEATHSIG = 1


def log(msg):
    print(msg, flush=True)


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


def signed_mib(kib):
    return "%+.1f MiB" % (kib / 1024.0)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        lo = int(lo)
        hi = int(hi) if hi else lo
        if hi < lo:
            raise ValueError(part)
        cpus.update(range(lo, hi + 1))
    if not cpus:
        raise ValueError(text)
    return sorted(cpus)


# --- serv and what it holds ---------------------------------------------------

def read_status(pid):
    """VmRSS, VmSize (KiB) and Threads of the process, or None once it is gone."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmSize", "Threads"):
                    out[key] = int(value.split()[0])
    except OSError:
        return None
    return out


def count_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


class Sampler(threading.Thread):
    """Samples a process's memory and descriptors every SAMPLE_EVERY seconds."""

    def __init__(self, pid, fds=True):
        super().__init__(daemon=True)
        self.pid = pid
        self.fds = fds
        self.samples = []           # (t, rss KiB, vmsize KiB, fds, threads)
        self.lock = threading.Lock()
        self.halt = threading.Event()
        self.gone_at = None

    def take(self):
        t = time.monotonic()
        st = read_status(self.pid)
        n = count_fds(self.pid) if self.fds else 0
        if st is None or n is None or "VmRSS" not in st:
            return None
        s = (t, st["VmRSS"], st["VmSize"], n, st.get("Threads", 0))
        with self.lock:
            self.samples.append(s)
        return s

    def run(self):
        while not self.halt.is_set():
            if self.take() is None:
                self.gone_at = time.monotonic()
                return
            self.halt.wait(SAMPLE_EVERY)

    def stop(self):
        self.halt.set()
        self.join(5)

    def window(self, t0, t1=None):
        with self.lock:
            return [s for s in self.samples if s[0] >= t0 and (t1 is None or s[0] <= t1)]

    def peak(self, index, t0, t1=None):
        w = self.window(t0, t1)
        return max(s[index] for s in w) if w else None

    def last(self):
        with self.lock:
            return self.samples[-1] if self.samples else None


RSS, VMSIZE, FDS, THREADS = 1, 2, 3, 4


class Drain(threading.Thread):
    """Empties a pipe, keeping its byte count, line count and the first
    200 bytes of the first lines (long log lines would not fit)."""

    def __init__(self, stream, keep_lines=40):
        super().__init__(daemon=True)
        self.stream = stream
        self.bytes = 0
        self.lines = 0
        self.head = []
        self.keep = keep_lines
        self.partial = b""

    def run(self):
        while True:
            try:
                data = self.stream.read1(1 << 20)
            except (OSError, ValueError):
                return
            if not data:
                if self.partial:
                    self.head.append(self.partial[:200].decode("utf-8", "replace") + " (no line feed)")
                return
            self.bytes += len(data)
            start = 0
            while True:
                nl = data.find(b"\n", start)
                if nl < 0:
                    if len(self.partial) < 200:
                        self.partial += data[start:start + 200]
                    break
                if len(self.head) < self.keep:
                    self.head.append((self.partial + data[start:nl])[:200].decode("utf-8", "replace"))
                self.partial = b""
                self.lines += 1
                start = nl + 1

    def text(self):
        return "\n".join(self.head)


class Resources:
    """Everything a probe started, ended and closed when it ends however it ends."""

    def __init__(self):
        self.procs = []
        self.socks = []
        self.dirs = []

    def sock(self, s):
        self.socks.append(s)
        return s

    def close(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.socks = []
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGCONT)
                    p.kill()
                except OSError:
                    pass
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


_libc = ctypes.CDLL(None, use_errno=True)


def child_setup(cpus=None, address_space_kib=None, death=signal.SIGKILL):
    """What a child runs before exec: it gets `death` when the probe ends,
    runs on `cpus` and, if asked, within an address-space limit."""
    def setup():
        _libc.prctl(PR_SET_PDEATHSIG, death, 0, 0, 0)
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        if address_space_kib is not None:
            limit = address_space_kib * 1024
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return setup


def start_sampled(res, args):
    """A fresh serv on the probe's CPUs, warmed by one echo, its memory
    sampled from now on: (process, sampler, settled sample before the load)."""
    proc = start_serv(res, args, args.cpu_list)
    if not wait_listening(proc):
        raise RuntimeError("serv did not start: status %s, %r" % (proc.poll(), proc.err.text()))
    echo()
    sampler = Sampler(proc.pid)
    sampler.start()
    return proc, sampler, settle(sampler)


def start_serv(res, args, cpus, stdout=subprocess.DEVNULL, address_space_kib=None):
    proc = subprocess.Popen([args.serv], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=child_setup(cpus, address_space_kib))
    res.procs.append(proc)
    proc.err = Drain(proc.stderr)
    proc.err.start()
    return proc


def wait_listening(proc, seconds=10):
    return fault_run.wait_listening(proc, seconds)


def stop_serv(proc):
    """SIGINT, which ends serv at once with status 2; its status, or 'killed'."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGINT)
    try:
        status = proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
        return "did not end on SIGINT; killed"
    proc.err.join(2)
    return status


# --- HTTP ---------------------------------------------------------------------

def post(body, close=False):
    return (b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n%s\r\n" %
            (len(body), b"Connection: close\r\n" if close else b"")) + body


def expected_echo(body):
    """serv's exact answer to a small ASCII POST, the Date masked."""
    return (b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: %d\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\n\r\n" % len(body)) + body


def read_response(s, deadline):
    """One response framed by its Content-Length (or none: head only)."""
    buf = b""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", buf[:end + 2])
            want = end + 4 + (int(m.group(1)) if m else 0)
            if len(buf) >= want:
                return buf[:want]
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no whole response")
        s.settimeout(left)
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed after %d bytes" % len(buf))
        buf += chunk


def echo(body=SMALL, sock=None, timeout=5.0):
    """A small POST, on `sock` or a new connection: (exact, seconds, detail)."""
    start = time.monotonic()
    deadline = start + timeout
    own = sock is None
    try:
        if own:
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        sock.sendall(post(body))
        got = read_response(sock, deadline)
        exact = DATE_RE.sub(b"Date: DATE\r\n", got) == expected_echo(body)
        return exact, time.monotonic() - start, "" if exact else "answered %r" % got[:200]
    except OSError as e:
        return False, time.monotonic() - start, "%s: %s" % (type(e).__name__, e)
    finally:
        if own and sock is not None:
            sock.close()


def get_root(timeout=2.0):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            got = read_response(s, start + timeout)
            return got.startswith(b"HTTP/1.1 200 OK\r\n"), time.monotonic() - start
    except OSError:
        return False, time.monotonic() - start


class EchoTicker(threading.Thread):
    """A 13-byte echo on a new connection every `every` seconds."""

    def __init__(self, every=0.5):
        super().__init__(daemon=True)
        self.every = every
        self.halt = threading.Event()
        self.tried = self.exact = 0
        self.worst = 0.0
        self.worst_at = None        # seconds after the ticker started
        self.slow = 0               # echoes that took over 100 ms
        self.failures = []

    def run(self):
        start = next_at = time.monotonic()
        while not self.halt.is_set():
            t = time.monotonic()
            exact, seconds, detail = echo()
            self.tried += 1
            self.exact += exact
            self.slow += seconds > 0.1
            if seconds > self.worst:
                self.worst, self.worst_at = seconds, t - start
            if not exact and len(self.failures) < 5:
                self.failures.append(detail)
            next_at += self.every
            self.halt.wait(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.halt.set()
        self.join(10)


def table(rows, head=("figure", "value")):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |" for r in rows]
    return "\n".join(out)


def yn(flag):
    return "yes" if flag else "no"


def settle(sampler, seconds=1.0):
    """Lets serv settle and returns a fresh sample."""
    time.sleep(seconds)
    return sampler.take()


# --- the probes -----------------------------------------------------------------

def declared_phase(res, args, conns, length, seconds=30):
    proc, sampler, before = start_sampled(res, args)
    head = b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % length
    socks = []
    for _ in range(conns):
        s = res.sock(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        s.sendall(head)
        s.setblocking(False)
        socks.append(s)
    t_open = time.monotonic()
    ticker = EchoTicker()
    ticker.start()
    answered = {}           # first bytes serv sent back -> connections
    ended = 0               # connections serv ended
    live = list(socks)
    for k in range(1, seconds + 1):
        time.sleep(max(0.0, t_open + k - time.monotonic()))
        still = []
        for s in live:
            try:
                data = s.recv(4096)
                if data:
                    key = data.split(b"\r\n", 1)[0].decode("latin-1")
                    answered[key] = answered.get(key, 0) + 1
                else:
                    ended += 1
                    continue
            except BlockingIOError:
                pass
            except OSError:
                ended += 1
                continue
            try:
                s.send(b"x")
                still.append(s)
            except BlockingIOError:
                still.append(s)
            except OSError:
                ended += 1
        live = still
    t_end = time.monotonic()
    ticker.stop()
    peak = sampler.peak(RSS, t_open, t_end) or before[RSS]
    peak_vm = sampler.peak(VMSIZE, t_open, t_end) or before[VMSIZE]
    peak_fds = sampler.peak(FDS, t_open, t_end) or before[FDS]
    for s in socks:
        s.close()
    time.sleep(5)
    after = sampler.take()
    alive = proc.poll() is None
    sampler.stop()
    status = stop_serv(proc)
    growth = peak - before[RSS]
    return {
        "load": "%d × %s declared" % (conns, "%d MB" % (length // MB) if length < 1000 * MB else "%d GB" % (length // (1000 * MB))),
        "threads": before[THREADS], "rss_before": before[RSS], "rss_peak": peak, "growth": growth,
        "rss_after": after[RSS] if after else None, "vm_before": before[VMSIZE], "vm_peak": peak_vm,
        "fds_before": before[FDS], "fds_peak": peak_fds,
        "echo_tried": ticker.tried, "echo_exact": ticker.exact, "echo_worst": ticker.worst,
        "echo_worst_at": ticker.worst_at, "echo_slow": ticker.slow,
        "echo_failures": ticker.failures, "answered": answered, "ended": ended, "open_at_end": len(live),
        "alive": alive, "status": status, "stderr": proc.err.text(),
        "within": growth * 1024 <= BOUND_BYTES and alive,
    }


def probe_declared(res, args):
    phases = [declared_phase(res, args, 200, 100 * MB), declared_phase(res, args, 50, 1000 * MB)]
    log("Each load against a fresh serv (%d threads); stdout on /dev/null; a byte a second per connection "
        "for 30 s; a 13-byte echo on a new connection every 0.5 s meanwhile." % phases[0]["threads"])
    log("")
    rows = []
    for p in phases:
        rows.append((p["load"], mib(p["rss_before"]), mib(p["rss_peak"]), signed_mib(p["growth"]),
                     mib(p["rss_after"]) if p["rss_after"] is not None else "gone",
                     "%s → %s" % (mib(p["vm_before"]), mib(p["vm_peak"])),
                     "%d → %d" % (p["fds_before"], p["fds_peak"]),
                     "%d/%d" % (p["echo_exact"], p["echo_tried"]),
                     "%.3f s at %.1f s; %d over 100 ms" % (p["echo_worst"], p["echo_worst_at"] or 0, p["echo_slow"]),
                     "%d open, %d ended by serv, answered: %s" % (p["open_at_end"], p["ended"], p["answered"] or "none"),
                     yn(p["within"])))
    log(table(rows, ("load", "RSS before", "RSS peak", "growth", "RSS 5 s after close", "VmSize",
                     "descriptors", "13 B echoes exact", "worst echo", "senders at 30 s", "growth ≤ 32 MB")))
    for p in phases:
        for f in p["echo_failures"]:
            log("echo failure (%s): %s" % (p["load"], f))
        if not p["alive"] or p["status"] != 2:
            log("serv (%s): running at the end %s, status %s (SIGINT gives 2)" % (p["load"], yn(p["alive"]), p["status"]))
        if p["stderr"]:
            log("serv's standard error (%s): %s" % (p["load"], p["stderr"]))
    within = all(p["within"] for p in phases)
    return {"within": within, "summary": "; ".join("%s: growth %s" % (p["load"], signed_mib(p["growth"]))
                                                for p in phases)}


def serv_side_unread(port=PORT):
    """Bytes waiting in serv's connected sockets' receive queues (this namespace)."""
    total = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(":%04X" % port) and fields[3] != "0A":
                        total += int(fields[4].split(":")[1], 16)
        except OSError:
            pass
    return total


def outq(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), TIOCOUTQ, b"\0" * 4))[0]


def probe_slow_readers(res, args):
    conns, size = 200, 1 << 20
    proc, sampler, before = start_sampled(res, args)
    body = bytes(range(ord("a"), ord("z") + 1)) * (size // 26) + b"z" * (size % 26)
    request = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size + body
    sel = selectors.DefaultSelector()
    pending = {}
    socks = []
    t_start = time.monotonic()
    for _ in range(conns):
        s = res.sock(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect(("127.0.0.1", PORT))
        s.setblocking(False)
        socks.append(s)
        pending[s] = memoryview(request)
        sel.register(s, selectors.EVENT_WRITE)
    failed = 0
    deadline = t_start + 60
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                n = s.send(pending[s][:1 << 18])
            except BlockingIOError:
                continue
            except OSError:
                failed += 1
                n = None
            if n is None or n == len(pending[s]):
                sel.unregister(s)
                del pending[s]
            else:
                pending[s] = pending[s][n:]
    unsent = sum(len(v) for v in pending.values())
    t_sent = time.monotonic()
    # serv has read every body once nothing waits in either side's queues;
    # its memory then stops growing.
    read_all = False
    read_deadline = t_sent + 30
    while time.monotonic() < read_deadline:
        left = serv_side_unread() + sum(outq(s) for s in socks)
        if left == 0 and not pending:
            read_all = True
            break
        time.sleep(0.2)
    t_read = time.monotonic()
    # Then wait for memory to stop growing: no new peak for 1 s (at most 10 s).
    top, top_at = 0, t_read
    while time.monotonic() < t_read + 10:
        smp = sampler.take()
        if smp is None:
            break
        if smp[RSS] > top:
            top, top_at = smp[RSS], smp[0]
        if smp[0] - top_at >= 1.0:
            break
        time.sleep(SAMPLE_EVERY)
    t_hold = time.monotonic()
    peak = sampler.peak(RSS, t_start)
    peak_vm = sampler.peak(VMSIZE, t_start)
    held = sampler.take() or sampler.last()
    for s in socks:
        s.close()
    t_close = time.monotonic()
    # Settled: no new low for 3 s, at most 15 s.
    low, low_at = held[RSS], t_close
    while time.monotonic() < t_close + 15:
        s = sampler.take()
        if s is None:
            break
        if s[RSS] < low:
            low, low_at = s[RSS], s[0]
        if s[0] - low_at >= 3.0:
            break
        time.sleep(SAMPLE_EVERY)
    after = sampler.last()
    alive = proc.poll() is None
    after_echo, _, detail = echo() if alive else (False, 0, "serv gone")
    sampler.stop()
    status = stop_serv(proc)
    diff = after[RSS] - before[RSS]
    within = diff * 1024 <= BOUND_BYTES and alive
    rows = [
        ("RSS before (threads)", "%s (%d)" % (mib(before[RSS]), before[THREADS])),
        ("bodies sent", "%d × 1 MiB in %.1f s (%d failed, %d bytes unsent)" % (conns, t_sent - t_start, failed, unsent)),
        ("serv read every body", "%s (%.1f s after the last send)" % (yn(read_all), t_read - t_sent)),
        ("RSS peak", "%s (%s over before)" % (mib(peak), signed_mib(peak - before[RSS]))),
        ("RSS held with 200 unread echoes", mib(held[RSS])),
        ("VmSize before → peak", "%s → %s" % (mib(before[VMSIZE]), mib(peak_vm))),
        ("descriptors before → held → after", "%d → %d → %d" % (before[FDS], held[FDS], after[FDS])),
        ("RSS after close, settled", "%s (%.1f s after the close)" % (mib(after[RSS]), after[0] - t_close)),
        ("after − before", signed_mib(diff)),
        ("echo afterwards exact", yn(after_echo) + ("" if after_echo else " (%s)" % detail)),
        ("serv running at the end", yn(alive) + ("" if alive else " (status %s; figures from its last sample)" % proc.returncode)),
        ("after within 32 MB of before", yn(within)),
    ]
    log("stdout on /dev/null; client SO_RCVBUF 4096; echoes held unread for %.1f s after serv read the bodies." % (t_close - t_read))
    log("")
    log(table(rows))
    if status != 2:
        log("serv ended with status %s (SIGINT gives 2)" % status)
    if proc.err.text():
        log("serv's standard error: " + proc.err.text())
    return {"within": within, "summary": "before %s, peak %s, after %s (%s)" %
            (mib(before[RSS]), mib(peak), mib(after[RSS]), signed_mib(diff))}


def start_limited(res, args, cpus, limit_kib):
    """serv under the address-space limit: (proc, its stdout drain, started).
    Started means it printed "listen 8081", accepts, and is still running
    0.5 s later (a loop thread that cannot start ends it after that line)."""
    out_r, out_w = os.pipe()
    proc = start_serv(res, args, cpus, stdout=out_w, address_space_kib=limit_kib)
    os.close(out_w)
    out = Drain(os.fdopen(out_r, "rb"))
    out.start()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and proc.poll() is None:
        if out.head and out.head[0] == "listen 8081" and wait_listening(proc, 1):
            time.sleep(0.5)
            break
        time.sleep(0.05)
    if proc.poll() is not None:
        proc.err.join(2)
        out.join(2)
    return proc, out, proc.poll() is None and bool(out.head) and out.head[0] == "listen 8081"


def probe_ulimit(res, args):
    limit_kib = 400000
    attempts = 10
    cpus = sorted(os.sched_getaffinity(0))[:15]
    rows = [("address-space limit", "%d KiB" % limit_kib), ("loops (CPUs)", "%d (%s)" % (len(cpus), cpus_text(cpus)))]
    result = {"within": False}
    # Whether it starts may depend on how its threads' first allocations
    # race, so it is started several times.
    starts, failures = 0, {}
    for _ in range(attempts):
        proc, out, started = start_limited(res, args, cpus, limit_kib)
        if started:
            starts += 1
            stop_serv(proc)
        else:
            key = "status %s, stdout %r, stderr %r" % (
                proc.poll() if proc.poll() is not None else "running, not listening",
                out.text()[:100], re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", proc.err.text()))
            failures[key] = failures.get(key, 0) + 1
            if proc.poll() is None:
                stop_serv(proc)
    rows.append(("starts", "%d of %d starts" % (starts, attempts)))
    for key, n in failures.items():
        rows.append(("failed start (%d×)" % n, key))
    # The rest on one that started (failed starts end within a second).
    tries = 0
    for tries in range(1, 31):
        proc, out, started = start_limited(res, args, cpus, limit_kib)
        if started:
            break
        if proc.poll() is None:
            stop_serv(proc)
    if not started:
        log(table(rows))
        result["summary"] = "started %d of %d times; not in %d more tries for the echo checks" % (
            starts, attempts, tries)
        return result
    rows.append(("echo checks on", "start %d of the starts made for them" % tries))
    sampler = Sampler(proc.pid)
    sampler.start()
    base = settle(sampler, 0.5)
    small_ok, _, small_detail = echo()
    early = res.sock(socket.create_connection(("127.0.0.1", PORT), timeout=5))
    early_first, _, _ = echo(b"opened before the large one", sock=early)

    # The large body: 1 GB declared, 600 MB sent as fast as serv takes it.
    t_large = time.monotonic()
    large = res.sock(socket.create_connection(("127.0.0.1", PORT), timeout=5))
    large.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (1000 * MB))
    piece = b"L" * (1 << 20)
    sent, fate = 0, "all 600 MB sent"
    large.settimeout(10)
    try:
        while sent < 600 * MB and time.monotonic() < t_large + 90:
            n = large.send(piece[:min(len(piece), 600 * MB - sent)])
            sent += n
        if sent < 600 * MB:
            fate = "stopped after 90 s"
    except socket.timeout:
        fate = "serv stopped reading (no progress for 10 s)"
    except OSError as e:
        fate = "ended by serv: %s" % (errno.errorcode.get(e.errno, e.errno) if e.errno else e)
    t_sent = time.monotonic()
    # What serv said on the large connection, if anything.
    reply = b""
    large.settimeout(2)
    try:
        while len(reply) < 512:
            chunk = large.recv(512)
            if not chunk:
                reply += b" [end of stream]"
                break
            reply += chunk
    except socket.timeout:
        reply += b" [nothing more in 2 s]"
    except OSError as e:
        reply += (" [%s]" % errno.errorcode.get(e.errno, e)).encode()
    large.close()
    time.sleep(1)
    alive = proc.poll() is None
    new_ok, new_s, new_detail = echo() if alive else (False, 0, "serv gone")
    early_ok, early_s, early_detail = echo(b"still here after the large one", sock=early) if alive else (False, 0, "serv gone")
    peak = sampler.peak(RSS, t_large)
    peak_vm = sampler.peak(VMSIZE, t_large)
    threads = base[THREADS]
    sampler.stop()
    status = stop_serv(proc)
    out.join(2)
    cost_only_connection = alive and new_ok and early_ok
    result["within"] = starts == attempts and small_ok and cost_only_connection
    rows += [
        ("threads, RSS, VmSize at start", "%d, %s, %s" % (threads, mib(base[RSS]), mib(base[VMSIZE]))),
        ("small POST echoed exactly", yn(small_ok) + ("" if small_ok else " (%s)" % small_detail)),
        ("echo on the early connection before", yn(early_first)),
        ("large body (1 GB declared)", "%.1f MB sent in %.1f s; %s" % (sent / MB, t_sent - t_large, fate)),
        ("serv's reply on it", repr(DATE_RE.sub(b"Date: DATE\r\n", reply[:300]))[2:-1] or "none"),
        ("RSS, VmSize peak during", "%s, %s" % (mib(peak) if peak else "-", mib(peak_vm) if peak_vm else "-")),
        ("serv running afterwards", yn(alive) + ("" if alive else " (status %s)" % proc.returncode)),
        ("new connection's echo exact", "%s (%.3f s)" % (yn(new_ok), new_s) + ("" if new_ok else " %s" % new_detail)),
        ("early connection's echo exact", "%s (%.3f s)" % (yn(early_ok), early_s) + ("" if early_ok else " %s" % early_detail)),
        ("exit status on SIGINT", status),
        ("standard error", repr(proc.err.text()) if proc.err.text() else "empty"),
        ("stdout", "%d lines, %d bytes" % (out.lines, out.bytes)),
        ("large body costs only its connection", yn(cost_only_connection)),
    ]
    log(table(rows))
    result["summary"] = "started %d of %d times, echoes %s, large body: %s; serv alive %s, new echo %s, early echo %s" % (
        starts, attempts, yn(small_ok), fate, yn(alive), yn(new_ok), yn(early_ok))
    return result


def cpus_text(cpus):
    runs, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            runs.append(str(start) if start == c else "%d-%d" % (start, c))
            start = None
    return ",".join(runs)


def probe_stalled_stdout(res, args):
    clients, batch, wait = 2000, 500, 1.0
    work = tempfile.mkdtemp(prefix="serv-probe-")
    res.dirs.append(work)
    fifo = os.path.join(work, "stdout")
    os.mkfifo(fifo)
    captured = os.path.join(work, "captured")
    rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    wfd = os.open(fifo, os.O_WRONLY)
    os.set_blocking(rfd, True)
    with open(captured, "wb") as sink:
        reader = subprocess.Popen(["cat"], stdin=rfd, stdout=sink, preexec_fn=child_setup())
    res.procs.append(reader)
    os.close(rfd)
    proc = start_serv(res, args, args.cpu_list, stdout=wfd)
    os.close(wfd)
    if not wait_listening(proc):
        raise RuntimeError("serv did not start: status %s, %r" % (proc.poll(), proc.err.text()))
    warm_ok, _, _ = echo(b"warm-up")
    sampler = Sampler(proc.pid)
    sampler.start()
    baseline = settle(sampler, 1.0)
    os.kill(reader.pid, signal.SIGSTOP)
    events = []             # (opened, closed) of every client connection

    # Fill the pipe: 1000-byte bodies on one connection until one is not
    # answered within 1 s.
    fills = []
    fill = res.sock(socket.create_connection(("127.0.0.1", PORT), timeout=5))
    fill_open = time.monotonic()
    for i in range(400):
        body = (b"fill-%04d-" % i).ljust(1000, b"f")
        fills.append(body)
        ok, _, _ = echo(body, sock=fill, timeout=1.0)
        if not ok:
            break
    fill.close()
    events.append((fill_open, time.monotonic()))
    filled = not ok

    # The clients: POST a unique body, wait 1 s, give up.
    bodies = [(b"stalled-%05d-" % i).ljust(100, b"s") for i in range(clients)]
    answered = 0
    t_first = time.monotonic()
    for b0 in range(0, clients, batch):
        group = []
        for i in range(b0, min(clients, b0 + batch)):
            t = time.monotonic()
            s = res.sock(socket.create_connection(("127.0.0.1", PORT), timeout=5))
            s.sendall(post(bodies[i]))
            s.setblocking(False)
            group.append([s, t, b"", i])
        sel = selectors.DefaultSelector()
        for g in group:
            sel.register(g[0], selectors.EVENT_READ, g)
        until = time.monotonic() + wait
        while time.monotonic() < until:
            for key, _ in sel.select(timeout=max(0.0, until - time.monotonic())):
                g = key.data
                try:
                    data = g[0].recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(g[0])
                    continue
                g[2] += data
        sel.close()
        for s, t, got, i in group:
            if DATE_RE.sub(b"Date: DATE\r\n", got) == expected_echo(bodies[i]):
                answered += 1
            s.close()
            events.append((t, time.monotonic()))
    t_last_close = time.monotonic()
    # Back to the baseline: sample until the count is back (at most 10 s).
    back_at = None
    at_one_second = None
    while time.monotonic() < t_last_close + 10:
        s = sampler.take()
        if s is None:
            break
        if at_one_second is None and s[0] >= t_last_close + 1.0:
            at_one_second = s[FDS]
        if back_at is None and s[FDS] <= baseline[FDS]:
            back_at = s[0]
        if back_at is not None and at_one_second is not None:
            break
        time.sleep(0.05)
    peak_fds = sampler.peak(FDS, t_first)
    peak_rss = sampler.peak(RSS, t_first)
    # A descriptor held more than 1 s after its client left: the count over
    # the baseline plus the connections open, or closed less than 1 s before.
    worst_excess, worst_at = 0, None
    for smp in sampler.window(fill_open, t_last_close + 1.0):
        t = smp[0]
        allowed = baseline[FDS] + sum(1 for o, c in events if o <= t + 0.1 and c + 1.0 > t)
        if smp[FDS] - allowed > worst_excess:
            worst_excess, worst_at = smp[FDS] - allowed, t - t_first
    get_ok, get_s = get_root()
    alive_stalled = proc.poll() is None

    # The reader comes back: every line must come out.
    os.kill(reader.pid, signal.SIGCONT)
    expected = [b"input: " + b for b in bodies]
    t_resume = time.monotonic()
    drained_at = released_at = None
    while time.monotonic() < t_resume + 20 and (drained_at is None or released_at is None):
        if drained_at is None:
            with open(captured, "rb") as f:
                if f.read().count(b"\ninput: stalled-") >= clients:
                    drained_at = time.monotonic()
        if released_at is None:
            smp = sampler.take()
            if smp is not None and smp[FDS] <= baseline[FDS]:
                released_at = smp[0]
        time.sleep(0.05)
    after_ok, after_s, after_detail = echo(b"after the reader came back") if proc.poll() is None else (False, 0, "serv gone")
    time.sleep(0.5)
    final = sampler.take()
    sampler.stop()
    status = stop_serv(proc)
    try:
        reader.wait(10)
    except subprocess.TimeoutExpired:
        reader.kill()
        reader.wait(5)
    with open(captured, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    tail = lines.pop()          # b"" when the output ends with a line feed
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    known = set(expected) | {b"listen 8081", b"input: warm-up", b"input: after the reader came back"} | \
        {b"input: " + b for b in fills}
    whole_once = sum(1 for e in expected if counts.get(e) == 1)
    missing = sum(1 for e in expected if e not in counts)
    repeated = sum(1 for e in expected if counts.get(e, 0) > 1)
    foreign = [line for line in counts if line not in known]
    fills_once = sum(1 for b in fills if counts.get(b"input: " + b) == 1)
    back_within = back_at is not None and back_at - t_last_close <= 1.0
    lines_ok = whole_once == clients and not foreign and not tail
    within = back_within and worst_excess == 0 and lines_ok
    rows = [
        ("serv threads", baseline[THREADS]),
        ("pipe filled first", "%s (%d fill requests of 1000 B, the last unanswered in 1 s)" % (yn(filled), len(fills))),
        ("clients", "%d in batches of %d, each waiting %.1f s; %d answered anyway" % (clients, batch, wait, answered)),
        ("descriptors: baseline, peak", "%d, %d" % (baseline[FDS], peak_fds)),
        ("back to the baseline after the last close",
         "%s" % ("after %.2f s" % (back_at - t_last_close) if back_at is not None else "not within 10 s")),
        ("descriptors 1 s after the last close", at_one_second if at_one_second is not None else "-"),
        ("most descriptors held > 1 s after their client left",
         "%d%s" % (worst_excess, " (at %.1f s)" % worst_at if worst_at is not None else "")),
        ("RSS baseline, peak", "%s, %s" % (mib(baseline[RSS]), mib(peak_rss) if peak_rss else "-")),
        ("GET / answered while stdout stalled", "%s (%.3f s)" % (yn(get_ok), get_s)),
        ("serv running while stalled", yn(alive_stalled)),
        ("reader resumed: lines out", "%s" % ("all within %.1f s" % (drained_at - t_resume) if drained_at else "not all within 20 s")),
        ("descriptors back to the baseline after the reader resumed",
         "after %.2f s" % (released_at - t_resume) if released_at is not None else "not within 20 s"),
        ("client lines whole, once", "%d/%d (missing %d, repeated %d)" % (whole_once, clients, missing, repeated)),
        ("fill lines whole, once", "%d/%d" % (fills_once, len(fills))),
        ("other or broken lines", "%d%s" % (len(foreign), (" e.g. %r" % foreign[0][:80]) if foreign else "")),
        ("output ends with a whole line", yn(not tail)),
        ("echo after the reader came back", "%s (%.3f s)" % (yn(after_ok), after_s) + ("" if after_ok else " %s" % after_detail)),
        ("descriptors at the end", final[FDS] if final else "-"),
        ("back within 1 s and every line out", yn(within)),
    ]
    log(table(rows))
    if status != 2:
        log("serv ended with status %s (SIGINT gives 2)" % status)
    if proc.err.text():
        log("serv's standard error: " + proc.err.text())
    return {"within": within, "summary": "fds %d → peak %d, back %s; lines whole once %d/%d" % (
        baseline[FDS], peak_fds, ("after %.2f s" % (back_at - t_last_close)) if back_at is not None else "never",
        whole_once, clients)}


PROBE_FUNCS = {
    "declared": probe_declared,
    "slow-readers": probe_slow_readers,
    "ulimit": probe_ulimit,
    "stalled-stdout": probe_stalled_stdout,
}

TITLES = {
    "declared": "declared: huge declared bodies sent a byte a second",
    "slow-readers": "slow-readers: 200 × 1 MiB echoes never read",
    "ulimit": "ulimit: a 400000 KiB address-space limit",
    "stalled-stdout": "stalled-stdout: standard output on a FIFO nobody reads",
}

BOUNDS = {
    "declared": "growth ≤ 32 MB",
    "slow-readers": "after close within 32 MB of before",
    "ulimit": "starts, echoes, large body costs only its connection",
    "stalled-stdout": "descriptors back within 1 s of each leaving; every line out once",
}


# --- running each probe in a namespace of its own -------------------------------

def run_probe_here(args):
    """In the probe's namespace: runs it, cleans up, prints its figures."""
    def ended(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, ended)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    res = Resources()
    try:
        result = PROBE_FUNCS[args.probe](res, args)
    finally:
        res.close()
    print("@@result " + json.dumps(result), flush=True)
    return 0


def run_in_namespace(name, argv):
    """Runs this script for one probe in a new network namespace; passes its
    output on and returns (status, result, seconds)."""
    cmd = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable, os.path.abspath(__file__)] + argv + ["--probe", name]
    start = time.monotonic()
    # Should this process die, the probe is told with SIGTERM and cleans up.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, preexec_fn=child_setup(death=signal.SIGTERM))
    result = {}

    def pass_on():
        for line in proc.stdout:
            if line.startswith("@@result "):
                result.update(json.loads(line[len("@@result "):]))
            else:
                print(line, end="", flush=True)

    relay = threading.Thread(target=pass_on, daemon=True)
    relay.start()
    try:
        status = proc.wait(PROBE_WALL)
    except subprocess.TimeoutExpired:
        print("probe %s overran %d s: ending it" % (name, PROBE_WALL), flush=True)
        status = "overran"
    except KeyboardInterrupt:
        status = "interrupted"
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    relay.join(5)
    if status == "interrupted":
        raise KeyboardInterrupt
    return status, result, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description="Memory and descriptor probes for serv.")
    ap.add_argument("--serv", required=True, help="the serv binary")
    ap.add_argument("--only", help="comma-separated probes: " + ",".join(PROBES))
    ap.add_argument("--cpus", help="CPUs to pin serv to, e.g. 0-3,8 (default: all)")
    ap.add_argument("--probe", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.serv = os.path.abspath(args.serv)
    if not os.access(args.serv, os.X_OK):
        ap.error("%s is not an executable" % args.serv)
    try:
        args.cpu_list = parse_cpus(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    except ValueError:
        ap.error("--cpus %r: want a list such as 0-3,8" % args.cpus)
    names = PROBES
    if args.only:
        names = [n.strip() for n in args.only.split(",") if n.strip()]
        bad = [n for n in names if n not in PROBES]
        if bad or not names:
            ap.error("--only: unknown probe %s (known: %s)" % (", ".join(bad), ", ".join(PROBES)))
    if args.probe:
        return run_probe_here(args)

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("cannot make a network namespace (unshare --net): run as root", file=sys.stderr)
        return 1
    passthrough = ["--serv", args.serv, "--cpus", cpus_text(args.cpu_list)]
    print("# serv memory probes\n\nserv: %s; loops: %d (CPUs %s), except ulimit; kernel %s\n" %
          (args.serv, len(args.cpu_list), cpus_text(args.cpu_list), os.uname().release), flush=True)
    summary = []
    failed = False
    try:
        for name in names:
            print("## %s\n" % TITLES[name], flush=True)
            status, result, seconds = run_in_namespace(name, passthrough)
            print("\n(%s took %.0f s)\n" % (name, seconds), flush=True)
            if status != 0 or "within" not in result:
                failed = True
                summary.append((name, BOUNDS[name], "probe failed (status %s)" % status, "-", "%.0f s" % seconds))
            else:
                summary.append((name, BOUNDS[name], result.get("summary", ""), yn(result["within"]),
                                "%.0f s" % seconds))
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    print("## Summary\n")
    print(table(summary, ("probe", "bound", "figures", "within bound", "time")))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
