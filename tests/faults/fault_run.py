#!/usr/bin/env python3
"""The fault run: the real serv binary under the fault injector, driven by
clients that check every byte they get back.

For each round, serv starts with the injector preloaded and injection off,
pinned to a number of CPUs the run chooses (--loops; it runs an event loop
per CPU it may use), so that what it keeps per loop is the same whatever
the machine.
Clean traffic warms it up and sets the baseline (descriptors, live
allocations, resident memory). Then injection is switched on (SIGUSR1) for a
while, at the round's rates, under the same traffic; then off again, and
clean traffic follows. Every connection must end in one of these ways:
- every response exact;
- a response cut short by the end of the connection (its framing shows it
  incomplete, or the connection was reset);
- the echo of the part of a body received before a failed receive, and then
  the end of the connection;
- the connection closed before any byte of a response.
Never another request's bytes, a response framed wrong, or a body ended by
the close of the connection that is shorter than what the server logged.
The process must neither crash nor hang, every log line on standard output
must be whole (a line lost to ENOSPC is the only loss allowed), and once
injection is off the descriptors go back to their baseline, live allocations
to within what the loops' caches keep, and clean traffic is answered
exactly. A pipelined refusal is followed by bytes the server never answers,
and its client reads late: the server lingers, so with injection off every
response before the refusal arrives whole, then the end of the stream; with
failing receives the close may still reset the connection, which is counted
apart (a reset, never a wrong byte).

A last round starts serv with no memory for the threads it starts: it must
say so in one line on standard error and exit with status 1.

Runs itself in a private network namespace (port 8081 is shared on this
machine) where the system allows one. Every wait has a deadline.

    fault_run.py --serv build/serv --injector build/libserv_faults.so [--seconds N]
"""
import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8081
TEXT_PLAIN = b"text/plain; charset=utf-8"
DATE_RE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
STDERR_LINE = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: [^\n]+; retrying in (5|10|20|40|80|160|320|640)ms|1s$")
ALPHABET = b"abcdefghijklmnopqrstuvwxyz0123456789"
IO_TIMEOUT = 10.0


def run_in_namespace(argv):
    """Runs this script with `argv` in a network namespace of its own, where
    the system allows one; returns its exit status and its output."""
    cmd = [sys.executable, os.path.abspath(__file__)] + argv
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode == 0:
        cmd = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + cmd
    else:
        print("note: no private network namespace here; using the machine's loopback", file=sys.stderr)
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    return proc.returncode, proc.stdout


# --- requests and the responses they must get ---------------------------------

class Req:
    """One request, its exact bytes and the exact response (Date masked)."""

    def __init__(self, wire, expected, body=None, close_delimited=False, closes=False, late=False):
        self.wire = wire
        self.expected = expected
        self.body = body              # a POST body, which is also logged
        self.close_delimited = close_delimited
        self.closes = closes          # the server closes after the response
        self.late = late              # the client reads only a while after sending it


def echo_response(body, version=b"1.1", close=False, interim=False):
    head = b"HTTP/" + version + b" 200 OK\r\nDate: DATE\r\n"
    n = len(body)
    conn = b"Connection: close\r\n" if close and version == b"1.1" else b""
    if n <= 2048:
        head += b"Content-Length: %d\r\n" % n
        if n:
            head += b"Content-Type: " + TEXT_PLAIN + b"\r\n"
        out = head + conn + b"\r\n" + body
    elif version == b"1.0":
        out = head + b"Content-Type: " + TEXT_PLAIN + b"\r\n\r\n" + body
    else:
        out = (head + b"Content-Type: " + TEXT_PLAIN + b"\r\n" + conn + b"Transfer-Encoding: chunked\r\n\r\n" +
               b"%x\r\n" % n + body + b"\r\n0\r\n\r\n")
    if interim:
        out = b"HTTP/1.1 100 Continue\r\n\r\n" + out
    return out


def refusal(reason):
    p = b"400 Bad Request" + (b": " + reason if reason else b"")
    return b"HTTP/1.1 " + p + b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + p


class Workload:
    """Random requests from a seed; every POST body is unique and tagged."""

    def __init__(self, rng, tag, only_http10=False):
        self.rng = rng
        self.tag = tag
        self.count = 0
        self.only_http10 = only_http10

    def body(self):
        self.count += 1
        r = self.rng.random()
        if r < 0.05:
            size = 0
        elif r < 0.6:
            size = self.rng.randint(1, 2048)
        elif r < 0.97:
            size = self.rng.randint(2049, 100_000)
        else:
            size = self.rng.randint(100_001, 1 << 20)
        prefix = b"%s-%d-" % (self.tag, self.count)
        if size == 0:
            return b""
        fill = bytes(self.rng.choice(ALPHABET) for _ in range(min(size, 64)))
        data = prefix + (fill * (size // len(fill) + 1))
        return data[:max(size, len(prefix))]

    def large_body(self):
        body = self.body()
        while len(body) <= 2048:
            body = self.body()
        return body

    def chunked(self, body):
        out = b""
        rest = body
        while rest:
            n = self.rng.randint(1, 40_000)
            out += (b"%x\r\n" if self.rng.random() < 0.5 else b"%X\r\n") % min(n, len(rest)) + rest[:n] + b"\r\n"
            rest = rest[n:]
        return out + b"0\r\n\r\n"

    def request(self, last):
        """A request for a kept-alive connection; `last` may ask to close."""
        close = last and self.rng.random() < 0.3
        conn = b"Connection: close\r\n" if close else b""
        r = self.rng.random()
        if r < 0.12:
            return Req(b"GET /x HTTP/1.1\r\nHost: a\r\n" + conn + b"\r\n",
                       b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n" +
                       (b"Connection: close\r\n" if close else b"") + b"\r\n", closes=close)
        if r < 0.18:
            return Req(b"HEAD / HTTP/1.1\r\nHost: a\r\n" + conn + b"\r\n",
                       b"HTTP/1.1 200 OK\r\nDate: DATE\r\n" + (b"Connection: close\r\n" if close else b"") + b"\r\n",
                       closes=close)
        body = self.body()
        if r < 0.55:
            head = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n" % len(body) + conn + b"\r\n"
            return Req(head + body, echo_response(body, close=close), body=body, closes=close)
        if r < 0.85:
            head = b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n" + conn + b"\r\n"
            return Req(head + self.chunked(body), echo_response(body, close=close), body=body, closes=close)
        if body:
            head = (b"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: %d\r\n" % len(body) +
                    conn + b"\r\n")
            return Req(head + body, echo_response(body, close=close, interim=True), body=body, closes=close)
        head = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n" + conn + b"\r\n"
        return Req(head, echo_response(body, close=close), body=body, closes=close)

    def connection(self):
        """The requests of one connection, and whether they are pipelined."""
        r = 0 if self.only_http10 else self.rng.random()
        if r < 0.1:
            body = self.body() if not self.only_http10 else self.large_body()
            req = b"POST /echo HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body
            return [Req(req, echo_response(body, version=b"1.0"), body=body, close_delimited=len(body) > 2048,
                        closes=True)], False
        if r < 0.12:
            bad = self.rng.choice([(b"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", b""),
                                   (b"GET / HTTP/1.1\r\n\r\n", b"missing required Host header"),
                                   (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"too many Host headers")])
            return [Req(bad[0], refusal(bad[1]), closes=True)], False
        n = self.rng.randint(1, 4)
        reqs = [self.request(i == n - 1) for i in range(n)]
        pipelined = self.rng.random() < 0.35
        if pipelined and self.rng.random() < 0.2:
            # The refused request is followed by more bytes, still arriving
            # when the server closes.
            tail = b"x" * self.rng.choice([0, 100, 65536, 200000])
            bad = Req(b"GET  / HTTP/1.1\r\nHost: a\r\n\r\n" + tail, refusal(b""), closes=True, late=True)
            reqs = [r for r in reqs if not r.closes] + [bad]
        # Nothing after a request that closes the connection.
        for i, r in enumerate(reqs):
            if r.closes:
                reqs = reqs[:i + 1]
                break
        return reqs, pipelined


# --- one client connection ---------------------------------------------------------

def raw_length(expected):
    return len(expected) + expected.count(b"Date: DATE\r\n") * 25


class Outcomes:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []
        self.bodies = {}         # tag -> full body, for POSTs
        self.echoed = set()      # tags of bodies echoed exactly: their line was logged
        self.prefix_close = []   # (tag, bytes echoed) for bodies ended by the close of the connection

    def add(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def fault(self, text):
        with self.lock:
            self.counts["FAULT"] = self.counts.get("FAULT", 0) + 1
            if len(self.faults) < 20:
                self.faults.append(text)


def body_tag(body):
    parts = body.split(b"-", 2)
    return b"-".join(parts[:2]) if len(parts) == 3 else None


class Client:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=IO_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.raw = b""
        self.ended = None  # "eof" or "reset"

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False
        except socket.timeout:
            return False

    def read_until(self, size, deadline):
        while len(self.raw) < size and self.ended is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                return False
            except ConnectionResetError:
                self.ended = "reset"
                break
            if not chunk:
                self.ended = "eof"
                break
            self.raw += chunk
        return True

    def wait_end(self, deadline):
        """Reads until the peer closes; False on timeout."""
        return self.read_until(1 << 62, deadline) or self.ended is not None

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()


def mask(raw):
    return DATE_RE.sub(b"Date: DATE\r\n", raw)


DATE_SHAPE = b"Date: Aaa, 00 Aaa 0000 00:00:00 GMT\r\n"


def mask_cut(tail):
    """`tail` masked, with a Date line cut short at its end replaced by the
    start of "Date: DATE" when what arrived of it has the shape of a date."""
    tail = mask(tail)
    at = tail.rfind(b"Date: ")
    if at < 0 or b"\r\n" in tail[at:]:
        return tail
    fragment = tail[at:]
    for c, shape in zip(fragment, DATE_SHAPE):
        ok = (chr(c).isupper() if shape == ord("A") else chr(c).islower() if shape == ord("a")
              else chr(c).isdigit() if shape == ord("0") else c == shape)
        if not ok:
            return tail
    return tail[:at] + b"Date: "


def prefix_echo(req, tail):
    """The length of the echoed prefix when `tail` is the echo of a strict
    prefix of the request's body (with or without "Connection: close"), else None."""
    if req.body is None:
        return None
    version = b"1.0" if req.wire.startswith(b"POST /echo HTTP/1.0") else b"1.1"
    interim = b"Expect: 100-continue" in req.wire
    for k in candidate_lengths(tail, len(req.body)):
        for close in (True, False):
            exp = echo_response(req.body[:k], version=version, close=close, interim=interim)
            if tail == exp:
                return k
    return None


def candidate_lengths(tail, full):
    m = re.search(rb"Content-Length: (\d+)\r\n", tail)
    if m:
        yield int(m.group(1))
    m = re.search(rb"Transfer-Encoding: chunked\r\n\r\n([0-9a-f]+)\r\n", tail)
    if m:
        yield int(m.group(1), 16)
    if b"HTTP/1.0 200 OK" in tail:
        end = tail.find(b"\r\n\r\n")
        if end >= 0:
            yield len(tail) - end - 4
    yield 0


def run_connection(workload, out, strict):
    reqs, pipelined = workload.connection()
    for r in reqs:
        if r.body is not None:
            with out.lock:
                out.bodies[body_tag(r.body)] = r.body
    try:
        c = Client()
    except OSError as e:
        if strict:
            out.fault("connect failed with injection off: %s" % e)
        else:
            out.add("connect-failed")
        return
    try:
        check_connection(c, reqs, pipelined, out, strict)
    finally:
        c.close(reset=workload.rng.random() < 0.1)


def check_connection(c, reqs, pipelined, out, strict):
    deadline = time.monotonic() + 3 * IO_TIMEOUT
    expected_raw = 0
    if pipelined:
        c.send(b"".join(r.wire for r in reqs))
        if reqs[-1].late:
            time.sleep(0.05)
    matched = 0      # masked bytes matched so far
    for i, r in enumerate(reqs):
        if not pipelined:
            c.send(r.wire)
        expected_raw += raw_length(r.expected)
        if not c.read_until(expected_raw, deadline):
            out.fault("hang: no complete response to %r within the deadline; got %r" %
                      (r.wire[:60], mask(c.raw)[matched:][:200]))
            return
        masked = mask(c.raw)
        tail = masked[matched:]
        if tail.startswith(r.expected):
            matched += len(r.expected)
            if r.close_delimited or r.closes:
                if not c.wait_end(deadline):
                    out.fault("hang: the server did not close after %r" % r.wire[:60])
                    return
                if mask(c.raw)[matched:]:
                    out.fault("bytes after the last response: %r" % mask(c.raw)[matched:][:200])
                    return
            if r.body is not None:
                with out.lock:
                    out.echoed.add(body_tag(r.body))
            out.add("exact")
            continue
        # Not the exact response: the connection must have ended.
        if c.ended is None and not c.wait_end(deadline):
            out.fault("wrong bytes, connection left open: expected %r, got %r" % (r.expected[:200], tail[:200]))
            return
        tail = mask_cut(c.raw)[matched:]
        if strict:
            out.fault("injection off, yet not exact: expected %r, got %r (%s)" %
                      (r.expected[:200], tail[:200], c.ended))
            return
        if (pipelined and c.ended == "reset" and reqs[-1].expected.startswith(b"HTTP/1.1 400 ") and
                (r.expected.startswith(tail) or not tail)):
            # A receive failed while the server lingered after the refusal:
            # it closed with bytes unread, which resets the connection, and
            # responses the client had not read yet are lost with it.
            out.add("reset-after-pipelined-refusal")
            return
        if not tail:
            out.add("closed")
            return
        if r.expected.startswith(tail) and len(tail) < len(r.expected):
            if r.close_delimited and c.ended == "eof" and b"\r\n\r\n" in tail:
                # Looks complete to the client: only a prefix echo may end so.
                with out.lock:
                    out.prefix_close.append((body_tag(r.body), len(tail) - tail.find(b"\r\n\r\n") - 4))
                out.add("close-delimited-short")
            else:
                out.add("cut")
            return
        k = prefix_echo(r, tail)
        if k is not None:
            out.add("prefix-echo")
            return
        # A prefix echo may itself be cut short.
        if r.body is not None and any(
                echo_response(r.body[:k], version=b"1.0" if b"HTTP/1.0" in r.wire[:20] else b"1.1", close=cl,
                              interim=b"Expect: 100-continue" in r.wire).startswith(tail)
                for k in candidate_lengths(tail, len(r.body)) for cl in (True, False)):
            out.add("cut-prefix-echo")
            return
        out.fault("wrong bytes: request %r, expected %r, got %r (%s)" %
                  (r.wire[:80], r.expected[:200], tail[:300], c.ended))
        return


def hostile(rng, tag, out):
    """A client that resets part-way through a request or a response."""
    try:
        c = Client()
    except OSError:
        return
    body = tag + b"-" + bytes(rng.choice(ALPHABET) for _ in range(64)) * 2000
    with out.lock:
        out.bodies[body_tag(body)] = body
    if rng.random() < 0.5:
        c.send(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:rng.randint(0, 50_000)])
    else:
        c.send(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        c.read_until(rng.randint(1, 5000), time.monotonic() + IO_TIMEOUT)
    c.close(reset=True)


def traffic(seed, tag, seconds, threads, out, strict, only_http10=False):
    until = time.monotonic() + seconds

    def worker(i):
        rng = random.Random(seed * 1000 + i)
        w = Workload(rng, b"%s%d" % (tag, i), only_http10)
        while time.monotonic() < until:
            if not strict and not only_http10 and rng.random() < 0.05:
                w.count += 1
                hostile(rng, b"%sh%d-%d" % (tag, i, w.count), out)
            else:
                run_connection(w, out, strict)

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(seconds + 6 * IO_TIMEOUT)
        if t.is_alive():
            out.fault("a client thread never finished")


# --- the server process ---------------------------------------------------------------

def wait_listening(proc, seconds):
    """Whether `proc` takes connections on the port within `seconds`; false
    as soon as it ends."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def loop_cpus(loops):
    """The CPUs serv runs on, and so its number of event loops (one per CPU
    it may use): the first `loops` of those this run may use."""
    return sorted(os.sched_getaffinity(0))[:loops]


class Serv:
    def __init__(self, binary, injector, faults, stdout_path, pipe, workdir, cpus):
        self.report = os.path.join(workdir, "report.txt")
        env = dict(os.environ)
        env["LD_PRELOAD"] = injector
        env["SERV_FAULTS"] = faults + ",report=" + self.report
        # Under AddressSanitizer the injector comes first, so that it sees
        # the allocations before the sanitizer does.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.stdout = open(stdout_path, "wb")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary], stdout=subprocess.PIPE if pipe else self.stdout, stderr=self.stderr,
                                     env=env, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        self.reader = None
        if pipe:
            # A reader that keeps up: the service writes lines without waiting, and
            # queues what the pipe does not take at once.
            self.reader = threading.Thread(target=self.copy_stdout)
            self.reader.start()

    def copy_stdout(self):
        while True:
            data = self.proc.stdout.read1(1 << 16)
            if not data:
                return
            self.stdout.write(data)

    def wait_ready(self):
        return wait_listening(self.proc, 20)

    def toggle(self, on):
        """Switches injection on or off, and returns once the injector says
        it has: the signal is handled whenever a thread of serv next runs,
        and clean traffic must not start while faults are still injected."""
        self.proc.send_signal(signal.SIGUSR1)
        want = "armed %d" % (1 if on else 0)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if re.search(r"^%s$" % want, self.counters(), re.M):
                return True
            time.sleep(0.01)
        return False

    def counters(self):
        try:
            os.unlink(self.report)
        except FileNotFoundError:
            pass
        self.proc.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(self.report) as f:
                    text = f.read()
                if text.endswith("end\n"):
                    return text
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        return ""

    def live_allocations(self):
        m = re.search(r"^live-allocations (-?\d+)$", self.counters(), re.M)
        return int(m.group(1)) if m else None

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            if self.reader is not None:
                self.reader.join(10)
                self.proc.stdout.close()
            self.stdout.close()
            self.stderr.close()


def settled(read):
    """The value once it has stayed the same for a second (connections of the
    warm-up may still be in their graceful close)."""
    value, since = read(), time.monotonic()
    deadline = since + 10
    while time.monotonic() - since < 1 and time.monotonic() < deadline:
        time.sleep(0.1)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


def await_value(read, target, seconds):
    deadline = time.monotonic() + seconds
    value = read()
    while value > target and time.monotonic() < deadline:
        time.sleep(0.05)
        value = read()
    return value


# --- standard output and standard error ----------------------------------------------

def check_log(path, out, clean_tags, enospc):
    """Every line whole: "input: " and a body that was sent (or, after a failed
    receive, a prefix of one). Returns (lines, missing)."""
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if not data.startswith(b"listen 8081\n"):
        problems.append("no start-up line: %r" % data[:40])
    data = data[len(b"listen 8081\n"):]
    lines = data.split(b"\n")
    if lines[-1] != b"":
        problems.append("the last line is not whole: %r" % lines[-1][:100])
    lines = lines[:-1]
    logged = {}
    for line in lines:
        if not line.startswith(b"input: "):
            problems.append("not a log line: %r" % line[:120])
            continue
        body = line[len(b"input: "):]
        if body == b"":
            continue
        tag = body_tag(body)
        if tag is None and re.fullmatch(rb"[wfgch]+\d*(-\d*)?", body):
            continue  # the echo of the first bytes of a body, too short to name it
        full = out.bodies.get(tag)
        if full is None or not full.startswith(body):
            problems.append("a damaged line: %r" % line[:120])
            continue
        logged[tag] = body
    # The echoes ended by the close of the connection were logged as such.
    for tag, n in out.prefix_close:
        body = logged.get(tag)
        if body is None:
            out.add("close-delimited-short-unlogged")
        elif len(body) != n:
            problems.append("a response ended by the close of the connection was cut short: %d of %d bytes" %
                            (n, len(body)))
    missing = 0
    for tag in out.echoed:
        if out.bodies[tag] and tag not in logged:
            if any(tag.startswith(t) for t in clean_tags):
                problems.append("a line logged with injection off is missing: %r" % tag)
            missing += 1
    if missing and enospc == 0:
        problems.append("%d log lines missing without ENOSPC" % missing)
    for p in problems[:10]:
        out.fault("standard output: " + p)
    return len(lines), missing


def check_stderr(path, out):
    with open(path, "rb") as f:
        data = f.read().decode("utf-8", "replace")
    lines = data.split("\n")
    if lines[-1] != "":
        out.fault("standard error: last line not whole: %r" % lines[-1])
    for line in lines[:-1]:
        if not STDERR_LINE.match(line):
            out.fault("standard error: unexpected line %r" % line)
            break
    return len(lines) - 1


# --- a round ---------------------------------------------------------------------------------

def fault_count(report, errno_name, kind=None):
    total = 0
    for m in re.finditer(r"^fault (\S+) (\S+) (\d+)$", report, re.M):
        if m.group(2) == errno_name and (kind is None or m.group(1) == kind):
            total += int(m.group(3))
    return total


def total_faults(report):
    return sum(int(m.group(1)) for m in re.finditer(r"^fault \S+ \S+ (\d+)$", report, re.M))


def ended(serv, out):
    """Whether serv has ended (a fault: it must outlive every fault)."""
    if serv.proc.poll() is None:
        return False
    with open(serv.stderr_path, "rb") as f:
        why = f.read()[-200:]
    out.fault("serv ended during the faults, status %s: %r" % (serv.proc.returncode, why))
    return True


def run_round(args, name, faults, pipe, seconds, workdir, seed, only_http10=False):
    print("== round %s: %s" % (name, faults), flush=True)
    out = Outcomes()
    stdout_path = os.path.join(workdir, "stdout-%s.txt" % name)
    cpus = loop_cpus(args.loops)
    serv = Serv(args.serv, args.injector, faults, stdout_path, pipe, workdir, cpus)
    # The caches each event loop keeps (blocks, parsers, wait records) fill
    # as its traffic needs them, so the allocations left after the faults
    # may exceed the baseline by what the loops' caches hold.
    slack = args.allocation_slack * len(cpus)
    report = ""
    try:
        if not serv.wait_ready():
            with open(serv.stderr_path, "rb") as f:
                why = f.read()[-300:]
            out.fault("serv never took a connection (exit %s): %r" % (serv.proc.poll(), why))
            return out
        warm = max(1.0, seconds / 4)
        if "armed=1" in faults:
            # Faults from the very first requests, then clean traffic that
            # sets the baseline.
            traffic(seed, b"f", seconds, args.clients, out, strict=False)
            if not serv.toggle(False):
                out.fault("the injector never confirmed injection off")
            if ended(serv, out):
                return out
        traffic(seed, b"w", warm, args.clients, out, strict=True)
        base_fds = settled(serv.fds)
        base_alloc = serv.live_allocations()
        base_rss = serv.status("VmRSS")
        if not serv.toggle(True):
            out.fault("the injector never confirmed injection on")
        # Responses ended by the close of the connection come from one
        # client at a time: the same seed then fails the same sends.
        traffic(seed + 1, b"g", seconds, 1 if only_http10 else args.clients, out, strict=False,
                only_http10=only_http10)
        if not serv.toggle(False):
            out.fault("the injector never confirmed injection off")
        if ended(serv, out):
            return out
        injected = total_faults(serv.counters())
        traffic(seed + 2, b"c", warm, args.clients, out, strict=True)
        fds = await_value(serv.fds, base_fds, 5)
        alloc = await_value(lambda: serv.live_allocations() or 0, base_alloc + slack, 5)
        # Memory kept for the next bodies goes back once serv is idle.
        rss_bound = base_rss + max(base_rss // 4, 8192)
        rss = await_value(lambda: serv.status("VmRSS"), rss_bound, 5)
        threads = serv.status("Threads")
        report = serv.counters()
        if total_faults(report) != injected:
            out.fault("faults injected after injection was switched off: %d" % (total_faults(report) - injected))
        print("descriptors: baseline %d, after %d; live allocations: baseline %s, after %s; "
              "RSS KiB: baseline %d, after %d; threads %d, event loops %d" % (base_fds, fds, base_alloc, alloc, base_rss, rss,
                                                                 threads, len(cpus)))
        if fds > base_fds:
            out.fault("descriptors not back to the baseline: %d, then %d" % (base_fds, fds))
        if base_alloc is None or alloc > base_alloc + slack:
            out.fault("allocations not back to the baseline: %s, then %s" % (base_alloc, alloc))
        if not args.sanitized and rss > rss_bound:
            out.fault("resident memory grew: %d KiB, then %d KiB" % (base_rss, rss))
    finally:
        status = serv.stop()
        if status != 2:
            out.fault("serv did not end with status 2 on SIGINT: %s" % status)
    enospc = fault_count(report, "ENOSPC", "stdout")
    lines, missing = check_log(stdout_path, out, [b"w", b"c"], enospc)
    errlines = check_stderr(serv.stderr_path, out)
    print("log lines %d, missing %d (stdout ENOSPC faults %d); accept retry lines on stderr %d" %
          (lines, missing, enospc, errlines))
    print("outcomes: " + ", ".join("%s %d" % kv for kv in sorted(out.counts.items())))
    print(report, end="")
    return out


START_FAILED = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d serv: start: std::bad_alloc\n$")
OUT_OF_MEMORY = re.compile(r"^serv: out of memory\n$")


def no_memory(args):
    """No memory for the threads serv starts, then none from the first line
    of main on: it must say so on standard error and exit with status 1,
    not end by a signal."""
    cases = [
        ("every allocation off the main thread fails", "", START_FAILED),
        # Nothing left even to make standard output or standard error, or
        # to compose the line: the fixed line, written straight.
        ("every allocation fails, on the main thread too", ",main_too=1", OUT_OF_MEMORY),
    ]
    faults = 0
    for what, extra, expected in cases:
        print("== round no-memory: %s" % what, flush=True)
        env = dict(os.environ, LD_PRELOAD=args.injector,
                   SERV_FAULTS="malloc=1,new=1,aligned=1,threads_from_start=1" + extra)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        try:
            proc = subprocess.run([args.serv], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=20)
        except subprocess.TimeoutExpired:
            print("FAULTS in round no-memory:\n  serv did not end")
            faults += 1
            continue
        err = proc.stderr.decode("utf-8", "replace")
        print("exit status %d, standard error %r" % (proc.returncode, err))
        if proc.returncode != 1 or not expected.match(err):
            print("FAULTS in round no-memory:\n  expected status 1 and one line naming the failure")
            faults += 1
    return 1 if faults else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serv", required=True)
    p.add_argument("--injector", required=True)
    p.add_argument("--seconds", type=float, default=6, help="seconds of injected faults per round")
    p.add_argument("--clients", type=int, default=6)
    p.add_argument("--seed", type=int, default=int(os.environ.get("SERV_FAULT_SEED", "1")))
    p.add_argument("--loops", type=int, default=2,
                   help="event loops serv runs: it is pinned to this many of the CPUs the run may use")
    p.add_argument("--allocation-slack", type=int, default=200,
                   help="allocations each event loop's caches may keep beyond the baseline")
    p.add_argument("--sanitized", action="store_true", help="serv is built with sanitizers: no RSS check")
    p.add_argument("--override", default="", help="injector settings added to every round's (e.g. malloc=0)")
    p.add_argument("--only", default="", help="run only these rounds (comma-separated)")
    p.add_argument("--round", help="run this one round here (the script runs each round so)")
    args = p.parse_args()
    args.serv = os.path.abspath(args.serv)
    args.injector = os.path.abspath(args.injector)

    s = args.seed
    # Allocations fail on every thread: in malloc, in operator new, in the
    # aligned allocations, and in the anonymous mappings that hold request
    # bodies.
    alloc = "malloc=%g,new=%g,aligned=%g,mmap=%g"
    # Socket options are set at start-up (the start-up round fails them all)
    # and for the reset that follows a failed send; when that one fails the
    # connection can only end in an orderly close, which a body ended by the
    # close would then not tell from a whole one. So it is left alone here.
    alloc += ",setsockopt=0"
    # name: injector settings, standard output on a pipe (else a file)
    rounds = {
        "low": ("seed=%d,rate=0.005,%s,armed=0" % (s + 1, alloc % (0.0005, 0.0005, 0.0005, 0.005)), False),
        # Standard output on a pipe: lines wait for the writer thread. The
        # memory of bodies fails often: large bodies meet no memory as they
        # arrive or grow.
        "mid": ("seed=%d,rate=0.03,%s,armed=0" % (s + 2, alloc % (0.002, 0.002, 0.002, 0.2)), True),
        "high": ("seed=%d,rate=0.1,accept=0.05,%s,armed=0" % (s + 3, alloc % (0.005, 0.005, 0.005, 0.05)), False),
        # Start-up: every socket option fails, and the service runs without
        # them; allocations fail from the first requests the loops serve.
        "startup": ("seed=%d,rate=0,setsockopt=1,malloc=0.3,armed=1" % (s + 1), False),
        # HTTP/1.0 echoes ended by the close of the connection, whose sends
        # fail, or whose memory runs out: a cut-short body must not end in an
        # orderly close.
        "close-delimited": ("seed=%d,rate=0,sendmsg=0.5,malloc=0.05,armed=0" % s, False),
        # Receives fail often, while connections linger after refusals.
        "linger": ("seed=%d,rate=0,recv=0.2,recvmsg=0.2,armed=0" % (s + 4), False),
    }
    if args.round == "no-memory":
        return no_memory(args)
    if args.round:
        faults, pipe = rounds[args.round]
        if args.override:
            faults += "," + args.override
        seconds = args.seconds / 3 if args.round == "startup" else args.seconds
        with tempfile.TemporaryDirectory(prefix="serv-faults-") as workdir:
            out = run_round(args, args.round, faults, pipe, seconds, workdir, s * 10 + list(rounds).index(args.round),
                            only_http10=args.round == "close-delimited")
        if out.faults:
            print("FAULTS in round %s:" % args.round)
            for f in out.faults:
                print("  " + f)
        return 1 if out.faults else 0

    # Each round in a network namespace of its own: a private port 8081, and
    # no connections of an earlier round lingering on it.
    reached = {}
    allocation_faults = {"loop": 0, "other": 0}
    failed = False
    passthrough = [a for a in sys.argv[1:]]
    for name in list(rounds) + ["no-memory"]:
        if args.only and name not in args.only.split(","):
            continue
        status, text = run_in_namespace(passthrough + ["--round", name])
        print(text, end="", flush=True)
        if status != 0:
            failed = True
        for m in re.finditer(r"^fault (\S+) (\S+) (\d+)$", text, re.M):
            key = (m.group(1), m.group(2))
            reached[key] = reached.get(key, 0) + int(m.group(3))
        for m in re.finditer(r"^allocation-faults (\S+) (\d+)$", text, re.M):
            allocation_faults[m.group(1)] += int(m.group(2))
    # Every fault kind the injector knows for the calls serv makes was reached.
    wanted = {
        "recvmsg": ["EINTR", "EAGAIN", "ECONNRESET", "ENOMEM", "short"],
        "sendmsg": ["EINTR", "EAGAIN", "EPIPE", "ECONNRESET", "ENOBUFS", "short"],
        "accept": ["ECONNABORTED", "EMFILE", "ENOBUFS", "ENOMEM", "ETIMEDOUT", "ECONNRESET"],
        "epoll_wait": ["EINTR"],
        "stdout": ["EINTR", "EAGAIN", "ENOSPC", "short"],
        # Only a handful of calls, all at start-up: any of its faults.
        "setsockopt": [],
        "malloc": ["ENOMEM"],
        "new": ["ENOMEM"],
        "mmap": ["ENOMEM"],
    }
    print("== faults injected, all rounds (call errno count):")
    for (kind, err), n in sorted(reached.items()):
        print("  %s %s %d" % (kind, err, n))
    unreached = ["%s %s" % (k, e) for k, errs in wanted.items() for e in errs if (k, e) not in reached]
    unreached += [k for k, errs in wanted.items() if not errs and not any(r[0] == k for r in reached)]
    # Allocations failed on the event loops. (The other threads, the output
    # streams' writers, allocate nothing once serving has begun: they write
    # lines the loops copied for them.)
    print("allocation faults: event-loop threads %(loop)d, other threads %(other)d" % allocation_faults)
    if allocation_faults["loop"] == 0:
        unreached.append("allocation faults on event-loop threads")
    # Only every round together reaches every kind.
    if unreached and not args.only:
        print("never reached: " + ", ".join(unreached))
        failed = True
    print("fault run: " + ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
