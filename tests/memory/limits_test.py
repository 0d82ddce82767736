#!/usr/bin/env python3
"""serv under a memory limit: the Release build in a memory cgroup of its
own, at 64 MiB and at 256 MiB, under loads that make a server hold memory
for its clients, with a well-behaved client beside each load.

The loads, each for --seconds (30) against a fresh serv, then recovery:
- unread-1mib: 200 connections each POST 1 MiB and never read (a 4 KiB
  receive buffer).
- uploads-16mib: 100 connections each POST 16 MiB as fast as serv takes it
  (even ones with Content-Length, odd ones chunked in 256 KiB chunks) and
  read the echo at 2 MiB/s (a 256 KiB receive buffer), then POST again.
- heads-1mib: 200 connections each send a request with a 1 MiB head (and a
  48-byte body) at once, read the answer, and send the next.
- stalled-give-up: standard output stalled (the test stops reading it);
  500 connections each POST 64 KiB, wait 1 s and close without reading.
- stalled-repost: standard output stalled; 200 clients each POST 64 KiB on
  a new connection, wait 0.5 s, close without reading, and post again.
- pipelined: 2,000 connections each send 1,000 small POSTs at once and never
  read (a 4 KiB receive buffer).
At the load's end the clients that never read close; a reading client whose
answer has begun reads it to its end, one still waiting for its answer gives
up; a stalled standard output is read again, to its end. A load ends early
once serv has died.

Beside every load, from its own process, a 13-byte POST and a GET / every
100 ms, each on an idle kept-alive connection or a new one.

What must hold, per load (the table printed for it gives the figures):
- serv runs in its group and is never killed: the group's OOM kill count
  stays 0, serv runs until the end, where SIGINT ends it with status 2;
- every answer to the 13-byte POST and to the GET is exact; the worst
  latency is at most 1 s (--latency), for a POST counted from when it was
  sent or standard output was read again, whichever is later: while
  nobody reads standard output a POST waits for its line;
- every answer a reading client gets is exact, however long it waited, and
  some come;
- standard output: the start-up line, then only whole lines of bodies that
  were sent, each once, and on each connection in the order sent; every
  answered POST's line is there;
- connections serv ends (failed for memory, as far as the test can tell:
  ended before their answer was whole, or refused) are listed, and no more
  than the load allows (none, unless the load says otherwise);
- 3 s (--recovery) after the last close, or after standard output is read
  again, whichever is later, the group's memory use and serv's resident
  memory are within 8 MiB of what they were before the load.

Every body carries its kind, its connection's number and its request's
number on that connection (`u17-3.`, followed by filler that depends on
both), so that each line and each echo can be checked byte for byte against
the request it belongs to.

The two limits run side by side, each in a network namespace of its own
(the script runs itself there with unshare) and its own cgroups, serv on
--loops CPUs of its own where the machine has them. The cgroups are made
under one directory of this run (memory cgroup v1 or v2, whichever this
machine mounts) and removed at the end, also on failure or Ctrl+C. Where no
memory cgroup can be made the test fails. --no-limit runs the same loads in
cgroups without a limit, for comparison.

    limits_test.py --serv build/release/serv [--seconds 30] [--only heads-1mib,pipelined]
                   [--limits 64,256 | --no-limit] [--serial]

Needs root. Exits 0 when every check of every load passed.
"""
import argparse
import collections
import errno
import heapq
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import types
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import fault_run  # noqa: E402  (exact answers, waiting for serv to listen)
import memory_probes  # noqa: E402  (a process's memory, tables)

PORT = fault_run.PORT
MiB = 1 << 20
FILL = fault_run.ALPHABET
# Filler for every body: the byte at index i of a body is FILL[(offset + i) % 36]
# after its tag, the offset depending on the connection and the request.
BASE = FILL * ((16 * MiB + 2 * len(FILL)) // len(FILL) + 1)
BASE_VIEW = memoryview(BASE)
MEMORY_SLACK = 8 * MiB
SAMPLE_EVERY = 0.1
EPOLLIN, EPOLLOUT, EPOLLRDHUP = select.EPOLLIN, select.EPOLLOUT, select.EPOLLRDHUP
EPOLLERR, EPOLLHUP = select.EPOLLERR, select.EPOLLHUP

# Body sizes by kind; a kind not listed is its tag alone. g: the 13-byte
# client; w: the warm-up.
SIZES = {b"r": MiB, b"u": 16 * MiB, b"h": 48, b"s": 64 * 1024, b"a": 64 * 1024}
KINDS = b"gwruhsap"


def log(text=""):
    print(text, flush=True)


def mib(n):
    return "-" if n is None else "%.1f MiB" % (n / MiB)


# --- bodies, requests and the exact answers to them ----------------------------

def tag(kind, cid, seq):
    if kind == b"g":
        return b"g%03d-%07d." % (cid, seq)  # 13 bytes: the whole body
    return b"%s%d-%d." % (kind, cid, seq)


def body_layout(kind, cid, seq):
    """(tag, filler offset, size) of a body."""
    t = tag(kind, cid, seq)
    return t, (cid * 7 + seq * 13) % len(FILL), SIZES.get(kind) or len(t)


def body_pieces(kind, cid, seq):
    t, off, size = body_layout(kind, cid, seq)
    return [t, BASE_VIEW[off + len(t):off + size]] if size > len(t) else [t]


def name_of(key):
    kind, cid, seq = key
    return "%s%d request %d" % (kind.decode(), cid, seq)


def post_head(length):
    return b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % length


def chunked_pieces(pieces, chunk):
    """The body's pieces framed in chunks of `chunk` bytes, without copying them."""
    out = []
    views = [memoryview(p) for p in pieces]
    left = sum(len(v) for v in views)
    while left:
        n = min(chunk, left)
        out.append(b"%x\r\n" % n)
        want = n
        while want:
            v = views[0]
            take = v[:want]
            out.append(take)
            want -= len(take)
            if len(take) == len(v):
                views.pop(0)
            else:
                views[0] = v[len(take):]
        out.append(b"\r\n")
        left -= n
    out.append(b"0\r\n\r\n")
    return out


_big_heads = {}


def big_head(length):
    """A POST head of exactly 1 MiB (within serv's allowance) for a body of `length` bytes."""
    if length not in _big_heads:
        start = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\nX-Pad: " % length
        _big_heads[length] = start + b"p" * (MiB - len(start) - 4) + b"\r\n\r\n"
    return _big_heads[length]


class Expected:
    """One answer's exact bytes (its Date masked), checked as they arrive
    without being kept: `fault` says what differed, `done` that it is whole."""

    def __init__(self, head, parts):
        self.head = head
        self.parts = [memoryview(p) for p in parts if len(p)]
        self.pending = b""
        self.in_head = True
        self.index = self.offset = self.matched = 0
        self.received = 0
        self.fault = None

    def feed(self, data):
        self.received += len(data)
        if self.fault:
            return
        if self.in_head:
            self.pending += data
            end = self.pending.find(b"\r\n\r\n")
            if end < 0:
                if len(self.pending) > len(self.head) + 64:
                    self.fault = "no end of the head: %r" % self.pending[:200]
                return
            got = fault_run.mask(self.pending[:end + 4])
            if got != self.head:
                self.fault = "head %r, expected %r" % (got[:300], self.head[:300])
                return
            data, self.pending, self.in_head = self.pending[end + 4:], b"", False
        view = memoryview(data)
        i = 0
        while i < len(view):
            if self.index == len(self.parts):
                self.fault = "%d bytes after the answer: %r" % (len(view) - i, bytes(view[i:i + 60]))
                return
            part = self.parts[self.index]
            n = min(len(part) - self.offset, len(view) - i)
            got, want = bytes(view[i:i + n]), bytes(part[self.offset:self.offset + n])
            if got != want:
                at = first_difference(got, want)
                self.fault = "after the head, byte %d differs: got %r, expected %r" % (
                    self.matched + at, got[max(0, at - 20):at + 20], want[max(0, at - 20):at + 20])
                return
            i += n
            self.offset += n
            self.matched += n
            if self.offset == len(part):
                self.index, self.offset = self.index + 1, 0

    @property
    def done(self):
        return not self.fault and not self.in_head and self.index == len(self.parts)


def first_difference(a, b):
    lo, hi = 0, min(len(a), len(b))
    if a[:hi] == b[:hi]:
        return hi
    while hi - lo > 1:  # a[:lo] == b[:lo], a[:hi] != b[:hi]
        mid = (lo + hi) // 2
        if a[:mid] == b[:mid]:
            lo = mid
        else:
            hi = mid
    return lo


_LARGE_ECHO = fault_run.echo_response(b"a" * 2049)
ECHO_CHUNKED_HEAD = _LARGE_ECHO[:_LARGE_ECHO.index(b"\r\n\r\n") + 4]   # the same for every body over 2048 bytes
GET_ANSWER = b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n"


def expected_echo(kind, cid, seq):
    pieces = body_pieces(kind, cid, seq)
    n = sum(len(p) for p in pieces)
    if n <= 2048:
        whole = fault_run.echo_response(b"".join(bytes(p) for p in pieces))
        end = whole.index(b"\r\n\r\n") + 4
        return Expected(whole[:end], [whole[end:]])
    return Expected(ECHO_CHUNKED_HEAD, [b"%x\r\n" % n] + pieces + [b"\r\n0\r\n\r\n"])


# --- standard output -------------------------------------------------------------

LINE_START = re.compile(rb"input: ([a-z])(\d+)-(\d+)\.")


class LogChecker:
    """Checks serv's standard output as it arrives, without keeping it: the
    start-up line, then only whole lines of bodies that were sent, each
    once, and on each connection in the order sent (its requests' numbers
    0, 1, 2, ...: a connection's next request goes out only once the last is
    answered, or, pipelined, is answered after it). It runs in a process of
    its own, reading serv's standard output as its standard input, so that
    it keeps up whatever the load's clients do; stopping that process
    stalls serv's standard output."""

    def __init__(self):
        self.listening = False
        self.first = True
        self.mode = "start"
        self.pending = b""
        self.key = None
        self.off = self.pos = self.size = 0
        self.last = {}        # (kind, connection) -> the last request logged
        self.irregular = {}   # (kind, connection) -> {request: lines}, once one came twice or out of order
        self.lines = self.bytes = 0
        self.tally = {"broken": 0, "twice": 0, "order": 0}
        self.problems = []
        # Lines that end early, a whole prefix of their body: a body cut off
        # by its client is served (and logged) as what arrived before the
        # cut. Whether the client did cut it, the load tells.
        self.cut = []
        self.ended_whole = None

    def problem(self, what, detail):
        self.tally[what] += 1
        if len(self.problems) < 12:
            self.problems.append(detail)

    def feed(self, data):
        self.bytes += len(data)
        i = 0
        while i < len(data):
            if self.mode == "start":
                i = self._start(data, i)
            elif self.mode == "body":
                i = self._body(data, i)
            else:
                nl = data.find(b"\n", i)
                if nl < 0:
                    i = len(data)
                else:
                    i, self.mode = nl + 1, "start"

    def _start(self, data, i):
        piece = data[i:i + 64 - len(self.pending)]
        nl = piece.find(b"\n")
        if nl >= 0:
            piece = piece[:nl + 1]
        self.pending += piece
        i += len(piece)
        line = self.pending
        complete = line.endswith(b"\n") or len(line) >= 64
        if self.first:
            if complete:
                self.first, self.pending = False, b""
                if line == b"listen 8081\n":
                    self.listening = True
                else:
                    self.problem("broken", "the first line is not the start-up line: %r" % line)
                    self.mode = "start" if line.endswith(b"\n") else "skip"
            return i
        m = LINE_START.match(line)
        if m and m.group(1) in KINDS:
            key = (m.group(1), int(m.group(2)), int(m.group(3)))
            t, off, size = body_layout(*key)
            if t == m.group(0)[len(b"input: "):]:
                self.key, self.off, self.size, self.pos = key, off, size, len(t)
                self.mode, self.pending = "body", b""
                rest = line[m.end():]
                j = self._body(rest, 0)
                if self.mode == "skip" and rest.find(b"\n", j) >= 0:
                    self.mode = "start"
                return i
        if complete:
            self.problem("broken", "a line that is no body sent: %r" % line[:64])
            self.pending = b""
            self.mode = "start" if line.endswith(b"\n") else "skip"
        return i

    def _body(self, data, i):
        if self.pos < self.size and i < len(data):
            k = min(self.size - self.pos, len(data) - i)
            got = data[i:i + k]
            want = BASE[self.off + self.pos:self.off + self.pos + k]
            if got != want:
                at = first_difference(got, want)
                if got[at:at + 1] == b"\n":
                    self.cut.append([self.key[0].decode(), self.key[1], self.key[2], self.pos + at])
                    self.mode = "start"
                    return i + at + 1
                self.problem("broken", "the line of %s differs at byte %d of its body: %r, expected %r" % (
                    name_of(self.key), self.pos + at, got[max(0, at - 10):at + 10], want[max(0, at - 10):at + 10]))
                self.mode = "skip"
                return i + at
            self.pos += k
            i += k
        if self.pos == self.size and i < len(data):
            if data[i:i + 1] != b"\n":
                self.problem("broken", "the line of %s is longer than its body: %r follows" % (
                    name_of(self.key), data[i:i + 20]))
                self.mode = "skip"
                return i
            self._whole()
            self.mode = "start"
            return i + 1
        return i

    def _whole(self):
        kind, cid, seq = self.key
        conn = (kind, cid)
        self.lines += 1
        last = self.last.get(conn, -1)
        counts = self.irregular.get(conn)
        if counts is None and seq == last + 1:
            self.last[conn] = seq
            return
        if counts is None:
            counts = self.irregular[conn] = {s: 1 for s in range(last + 1)}
        counts[seq] = counts.get(seq, 0) + 1
        if counts[seq] > 1:
            self.problem("twice", "the line of %s logged %d times" % (name_of(self.key), counts[seq]))
        elif seq != last + 1:
            self.problem("order", "on %s%d the line of request %d follows that of request %d" % (
                kind.decode(), cid, seq, last))
        self.last[conn] = max(last, seq)

    def end(self):
        self.ended_whole = self.mode == "start" and not self.pending
        if not self.ended_whole:
            self.problem("broken", "the output ends inside a line")

    def summary(self):
        def conn(c):
            return "%s%d" % (c[0].decode(), c[1])
        return {"lines": self.lines, "bytes": self.bytes, "tally": self.tally, "problems": self.problems, "cut": self.cut,
                "listening": self.listening, "last": {conn(c): n for c, n in self.last.items()},
                "irregular": {conn(c): {str(k): v for k, v in d.items()} for c, d in self.irregular.items()}}


def log_checker_main():
    # Ctrl+C reaches serv too, whose output this reads to its end.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    checker = LogChecker()
    while True:
        data = os.read(0, 1 << 16)
        if not data:
            break
        told = checker.listening
        checker.feed(data)
        if checker.listening and not told:
            print("listening", flush=True)
    checker.end()
    print(json.dumps(checker.summary()), flush=True)
    return 0


class LogSummary:
    """What the checker found in the whole output."""

    def __init__(self, summary):
        self.__dict__.update(summary)

    def logged(self, key):
        """How often the line of a request came."""
        kind, cid, seq = key
        conn = "%s%d" % (kind.decode(), cid)
        if conn in self.irregular:
            return self.irregular[conn].get(str(seq), 0)
        return 1 if seq <= self.last.get(conn, -1) else 0

    def logged_of_first(self, kind, cid, n):
        """How many of a connection's first `n` requests were logged."""
        conn = "%s%d" % (kind.decode(), cid)
        if conn in self.irregular:
            return sum(1 for seq in range(n) if self.irregular[conn].get(str(seq)))
        return min(n, self.last.get(conn, -1) + 1)


# --- memory cgroups ------------------------------------------------------------------

def find_memory_hierarchy():
    """(version, mount point) of this machine's memory cgroups: v1 where the
    memory controller has a hierarchy of its own, else v2 with it; (None, why)."""
    with open("/proc/self/mounts") as f:
        mounts = [line.split() for line in f]
    for m in mounts:
        if m[2] == "cgroup" and "memory" in m[3].split(","):
            return 1, m[1]
    for m in mounts:
        if m[2] == "cgroup2":
            try:
                with open(os.path.join(m[1], "cgroup.controllers")) as f:
                    if "memory" in f.read().split():
                        return 2, m[1]
            except OSError:
                pass
    return None, "no memory cgroup hierarchy is mounted (cgroup v1 memory or cgroup v2 with memory)"


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def read_file(path):
    with open(path) as f:
        return f.read()


class Group:
    """One memory cgroup made by this test, with or without a limit."""

    def __init__(self, version, path, limit):
        self.version, self.path, self.limit = version, path, limit
        os.mkdir(path)
        if limit is None:
            return
        if version == 1:
            write_file(self.file("memory.limit_in_bytes"), str(limit))
            # No swap to fall back on: the limit is the memory it may use.
            if os.path.exists(self.file("memory.memsw.limit_in_bytes")):
                write_file(self.file("memory.memsw.limit_in_bytes"), str(limit))
            got = int(read_file(self.file("memory.limit_in_bytes")))
        else:
            write_file(self.file("memory.max"), str(limit))
            if os.path.exists(self.file("memory.swap.max")):
                write_file(self.file("memory.swap.max"), "0")
            got = int(read_file(self.file("memory.max")))
        if got != limit:
            raise RuntimeError("%s: the limit reads %d, not %d" % (path, got, limit))

    def file(self, name):
        return os.path.join(self.path, name)

    def usage(self):
        try:
            return int(read_file(self.file("memory.usage_in_bytes" if self.version == 1 else "memory.current")))
        except OSError:
            return None

    def peak(self):
        try:
            return int(read_file(self.file("memory.max_usage_in_bytes" if self.version == 1 else "memory.peak")))
        except (OSError, ValueError):
            return None

    def oom_kills(self):
        text = read_file(self.file("memory.oom_control" if self.version == 1 else "memory.events"))
        m = re.search(r"^oom_kill (\d+)$", text, re.M)
        return int(m.group(1)) if m else None

    def procs(self):
        try:
            return [int(p) for p in read_file(self.file("cgroup.procs")).split()]
        except OSError:
            return []


def remove_group(path):
    """Removes a group this test made: ends the processes left in it (only
    serv is ever put there) and then the directory."""
    if not os.path.isdir(path):
        return True
    for name in os.listdir(path):
        sub = os.path.join(path, name)
        if os.path.isdir(sub):
            remove_group(sub)
    deadline = time.monotonic() + 10
    while True:
        try:
            procs = [int(p) for p in read_file(os.path.join(path, "cgroup.procs")).split()]
        except OSError:
            procs = []
        for pid in procs:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.rmdir(path)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)


def make_top(version, root):
    """The directory of this run's groups: on v1 under the hierarchy's root;
    on v2 beside this process's own cgroup, whose parent hands the memory
    controller down (one that holds processes cannot), else under the root."""
    name = "serv-limits-%d" % os.getpid()
    if version == 1:
        top = os.path.join(root, name)
        os.mkdir(top)
        return top
    places = [root]
    for line in read_file("/proc/self/cgroup").splitlines():
        if line.startswith("0::/") and line != "0::/":
            places.insert(0, os.path.dirname(os.path.join(root, line[len("0::/"):])))
    error = None
    for place in dict.fromkeys(places):
        try:
            controls = read_file(os.path.join(place, "cgroup.subtree_control")).split()
            if "memory" not in controls:
                if place != root:
                    continue
                # A container's root may not hand it down yet.
                write_file(os.path.join(place, "cgroup.subtree_control"), "+memory")
            top = os.path.join(place, name)
            os.mkdir(top)
        except OSError as e:
            error = e
            continue
        try:
            write_file(os.path.join(top, "cgroup.subtree_control"), "+memory")
        except OSError:
            os.rmdir(top)
            raise
        return top
    raise error or OSError("no cgroup here hands the memory controller down")


# --- serv -----------------------------------------------------------------------------

def cpus_text(cpus):
    return memory_probes.cpus_text(cpus)


class Serv:
    """serv in its group: a wrapper puts itself there and becomes serv,
    pinned to `cpus`. Its standard output is a pipe that the log checker's
    process reads unless stopped (stalled); its memory is sampled every 0.1 s."""

    def __init__(self, binary, group, cpus):
        self.group = group
        out_r, out_w = os.pipe()
        self.errfile = tempfile.TemporaryFile()
        script = 'echo $$ > "$0/cgroup.procs" && exec setpriv --pdeathsig KILL taskset -c "$1" "$2"'
        self.proc = subprocess.Popen(["sh", "-c", script, group.path, cpus_text(cpus), binary],
                                     stdin=subprocess.DEVNULL, stdout=out_w, stderr=self.errfile)
        self.checker = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", sys.executable, os.path.abspath(__file__), "--log-checker"],
            stdin=out_r, stdout=subprocess.PIPE)
        os.close(out_w)
        os.close(out_r)
        self.samples = []   # (time, group usage, serv RSS)
        self.sampling = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def wait_listening(self, seconds):
        """Whether serv printed its start-up line and takes connections."""
        ready, _, _ = select.select([self.checker.stdout], [], [], seconds)
        if not ready or self.checker.stdout.readline() != b"listening\n":
            return False
        return fault_run.wait_listening(self.proc, seconds)

    def _sample(self):
        while not self.sampling.is_set():
            self.samples.append(self.sample())
            self.sampling.wait(SAMPLE_EVERY)

    def sample(self):
        st = memory_probes.read_status(self.proc.pid) if self.alive() else None
        rss = st["VmRSS"] * 1024 if st and "VmRSS" in st else None
        return time.monotonic(), self.group.usage(), rss

    def alive(self):
        return self.proc.poll() is None

    def stall(self):
        self.checker.send_signal(signal.SIGSTOP)

    def resume(self):
        self.checker.send_signal(signal.SIGCONT)

    def stderr(self):
        self.errfile.seek(0)
        return self.errfile.read().decode("utf-8", "replace")

    def stop(self):
        """SIGINT, which ends serv at once with status 2: its status, and
        what the checker found once it has read the output to its end."""
        self.resume()
        status = self.proc.poll()
        if status is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                status = self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
                status = "did not end on SIGINT"
        self.sampling.set()
        self.sampler.join(5)
        try:
            out, _ = self.checker.communicate(timeout=30)
            summary = LogSummary(json.loads(out.decode().splitlines()[-1]))
        except (subprocess.TimeoutExpired, ValueError, IndexError) as e:
            self.checker.kill()
            self.checker.wait()
            summary = LogSummary({"lines": 0, "bytes": 0, "tally": {"broken": 1, "twice": 0, "order": 0},
                                  "problems": ["the log checker gave no report: %s" % e], "listening": False,
                                  "last": {}, "irregular": {}})
        return status, summary

    def kill(self):
        for p in (self.proc, self.checker):
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()


def exit_text(status):
    if isinstance(status, int) and status < 0:
        return "killed by %s" % signal.Signals(-status).name
    return str(status)


# --- the clients' event loop ----------------------------------------------------------------

class Engine:
    """An epoll loop over the load's client sockets, with timers and a tick."""

    def __init__(self):
        self.ep = select.epoll()
        self.clients = {}
        self.timers = []
        self.count = 0

    def watch(self, c, mask):
        if c.mask is None:
            self.ep.register(c.fd, mask)
            self.clients[c.fd] = c
        elif mask != c.mask:
            self.ep.modify(c.fd, mask)
        c.mask = mask

    def forget(self, c):
        if c.mask is not None:
            self.ep.unregister(c.fd)
            del self.clients[c.fd]
            c.mask = None

    def at(self, when, fn):
        heapq.heappush(self.timers, (when, self.count, fn))
        self.count += 1

    def run(self, until, done=lambda: False):
        while True:
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()
            if now >= until or done():
                return
            wait = min(until, self.timers[0][0] if self.timers else until) - now
            for fd, ev in self.ep.poll(max(0.0, min(wait, 0.02))):
                c = self.clients.get(fd)
                if c is not None:
                    c.event(ev)


class Client:
    """One load connection, non-blocking: what it sends, whether it reads,
    and how it ended."""

    reads = False

    def __init__(self, load, cid, rcvbuf=None):
        self.load, self.cid, self.eng = load, cid, load.eng
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        self.sock, self.fd, self.mask = s, s.fileno(), None
        self.connected = self.closed = False
        self.out = collections.deque()
        self.sent = 0
        self.t_open = time.monotonic()
        load.clients.add(self)
        err = s.connect_ex(("127.0.0.1", PORT))
        if err not in (0, errno.EINPROGRESS):
            self.ended("connect: %s" % errno.errorcode.get(err, err))
            return
        self.update()

    def want_read(self):
        return False

    def update(self):
        if self.closed:
            return
        # A client that reads finds the end of the stream when it reads; one
        # that never reads is told of it without reading.
        mask = 0 if self.reads else EPOLLRDHUP
        if not self.connected or self.out:
            mask |= EPOLLOUT
        if self.connected and self.want_read():
            mask |= EPOLLIN | EPOLLRDHUP
        self.eng.watch(self, mask)

    def event(self, ev):
        if not self.connected:
            err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self.ended("connect: %s" % errno.errorcode.get(err, err))
                return
            self.connected = True
            self.on_connected()
        if not self.closed and ev & EPOLLIN:
            self.read()
        if not self.closed and ev & EPOLLOUT and self.out:
            self.send()
        if not self.closed and ev & (EPOLLERR | EPOLLHUP):
            self.ended("reset" if ev & EPOLLERR else "hung up")
        elif not self.closed and ev & EPOLLRDHUP and not self.reads:
            self.ended("end of stream")
        self.update()

    def send(self):
        while self.out:
            try:
                n = self.sock.sendmsg(list(self.out)[:64])
            except BlockingIOError:
                break
            except OSError as e:
                self.ended("send: %s" % errno.errorcode.get(e.errno, e))
                return
            self.sent += n
            while n:
                head = self.out[0]
                if n >= len(head):
                    n -= len(head)
                    self.out.popleft()
                else:
                    self.out[0] = memoryview(head)[n:]
                    n = 0
            self.on_sent()

    def on_connected(self):
        pass

    def on_sent(self):
        pass

    def read(self):
        pass

    def ended(self, how):
        """serv ended the connection (or never took it)."""
        self.load.serv_ended(self, how)
        self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.eng.forget(self)
        self.sock.close()
        self.load.clients.discard(self)
        self.load.last_close = time.monotonic()


class Exchanger(Client):
    """A client that keeps reading: a request, its answer checked byte for
    byte as it arrives (at `rate` bytes a second, if given), then the next."""

    reads = True

    def __init__(self, load, cid, rate=None, rcvbuf=None):
        self.rate = rate
        self.budget = 0.0
        self.seq = -1
        self.expect = None
        super().__init__(load, cid, rcvbuf)

    def on_connected(self):
        self.next_request()

    def next_request(self):
        if self.load.stopping:
            self.close()
            return
        self.seq += 1
        self.key = (self.load.kind, self.cid, self.seq)
        pieces = self.load.request(self.cid, self.seq)
        self.request_size = sum(len(p) for p in pieces)
        self.sent_before = self.sent
        self.out.extend(pieces)
        self.expect = expected_echo(*self.key)
        self.t_request = time.monotonic()
        self.t_answer = None
        self.load.requests += 1

    def want_read(self):
        return self.expect is not None and (self.rate is None or self.budget > 0)

    def tick(self, dt):
        if self.rate is not None:
            self.budget = min(self.budget + self.rate * dt, self.rate * 0.05)
            self.update()

    def read(self):
        size = 1 << 18 if self.rate is None else max(1, min(1 << 18, int(self.budget)))
        try:
            data = self.sock.recv(size)
        except BlockingIOError:
            return
        except OSError as e:
            self.ended("receive: %s" % errno.errorcode.get(e.errno, e))
            return
        if not data:
            self.ended("end of stream")
            return
        self.budget -= len(data)
        now = time.monotonic()
        if self.t_answer is None:
            self.t_answer = now
        self.expect.feed(data)
        if self.expect.fault:
            self.load.wrong_answer(self, self.expect.fault)
            self.close()
        elif self.expect.done:
            self.load.answered(self.key, self.t_answer - self.t_request)
            self.expect = None
            self.next_request()

    def stop(self):
        """The load's end: an answer begun is read to its end; a request
        still waiting for its answer is given up."""
        if self.expect is None or self.t_answer is None:
            if self.expect is not None:
                self.load.waiting_at_end.append(time.monotonic() - self.t_request)
            self.close()

    def describe(self):
        if self.expect is None:
            return "between requests"
        return "%s (%d bytes): %d sent, %d of its answer received" % (
            name_of(self.key), self.request_size, self.sent - self.sent_before, self.expect.received)


class Abandoner(Client):
    """A client that never reads: it sends its requests and closes at
    `give_up` seconds or at the load's end."""

    def __init__(self, load, cid, requests, give_up=None, rcvbuf=4096):
        self.requests = requests     # iterator of (key, pieces)
        self.marks = collections.deque()   # (end offset, key) of requests queued
        self.queued = 0
        super().__init__(load, cid, rcvbuf)
        if give_up is not None and not self.closed:
            self.eng.at(self.t_open + give_up, self.give_up)

    def on_connected(self):
        self.fill()

    def fill(self):
        while self.requests is not None and self.queued - self.sent < 1 << 16:
            item = next(self.requests, None)
            if item is None:
                self.requests = None
                break
            key, pieces = item
            self.out.extend(pieces)
            self.queued += sum(len(p) for p in pieces)
            self.marks.append((self.queued, key))
            self.load.requests += 1

    def on_sent(self):
        while self.marks and self.marks[0][0] <= self.sent:
            kind, cid, seq = self.marks.popleft()[1]
            self.load.sent_whole[(kind, cid)] = seq + 1
        self.fill()

    def give_up(self):
        if not self.closed:
            self.load.given_up += 1
            self.close()
            self.load.after_give_up(self)

    def describe(self):
        key = self.marks[0][1] if self.marks else None
        return "%s; %d bytes sent" % (name_of(key) + " not sent whole" if key else "every request sent", self.sent)


# --- the loads ---------------------------------------------------------------------------

class Load:
    """What every load counts. A load opens its clients in start(), and stop()
    ends it; busy() says whether any client still finishes."""

    kind = b""
    stalled = False
    reads = False
    # How many connections serv may end in the load (failed for memory);
    # each load says.
    may_fail = 0

    def __init__(self, eng):
        self.eng = eng
        self.clients = set()
        self.stopping = False
        self.requests = 0
        self.sent_whole = {}       # (kind, connection) -> its first requests sent whole
        self.answers = {}          # key -> seconds from the request to the first byte of its answer
        self.wrong = []
        self.failed = []
        self.given_up = 0
        self.waiting_at_end = []
        self.unfinished = []
        self.last_close = None
        self.t0 = None

    def request(self, cid, seq):
        pieces = body_pieces(self.kind, cid, seq)
        return [post_head(sum(len(p) for p in pieces))] + pieces

    def start(self):
        self.t0 = time.monotonic()

    def stop(self):
        self.stopping = True
        for c in list(self.clients):
            if isinstance(c, Exchanger):
                c.stop()
            else:
                c.close()

    def busy(self):
        return bool(self.clients)

    def end(self):
        """After the drain: whatever still reads has not finished in time."""
        for c in list(self.clients):
            self.unfinished.append("%s%d: %s" % (self.kind.decode(), c.cid, c.describe()))
            c.close()

    def tick(self, dt):
        pass

    def answered(self, key, wait):
        self.answers[key] = wait

    def wrong_answer(self, c, fault):
        self.wrong.append("%s: %s" % (name_of(c.key), fault))

    def serv_ended(self, c, how):
        self.failed.append("%s%d at %.1f s (%s): %s" % (
            self.kind.decode(), c.cid, time.monotonic() - (self.t0 or c.t_open), how, c.describe()))

    def after_give_up(self, c):
        pass


def single(kind, cid):
    """The one POST of a connection that sends one."""
    key = (kind, cid, 0)
    pieces = body_pieces(*key)
    return iter([(key, [post_head(sum(len(p) for p in pieces))] + pieces)])


class UnreadLoad(Load):
    name, kind = "unread-1mib", b"r"
    what = "200 connections each POST 1 MiB and never read (4 KiB receive buffer)"
    # None: serv holds their echoes until they read; what waits for memory
    # waits for them, which is no deadlock.
    may_fail = 0

    def start(self):
        super().start()
        for cid in range(200):
            Abandoner(self, cid, single(self.kind, cid))


class UploadsLoad(Load):
    name, kind, reads = "uploads-16mib", b"u", True
    what = ("100 connections each POST 16 MiB as fast as taken (even: Content-Length, odd: chunked) "
            "and read the echo at 2 MiB/s (256 KiB receive buffer), then POST again")
    rate = 2 * MiB
    # None, though here every connection holding part of a body may be
    # waiting for more: the largest of them would then be ended.
    may_fail = 0

    def start(self):
        super().start()
        for cid in range(100):
            Exchanger(self, cid, rate=self.rate, rcvbuf=256 * 1024)

    def request(self, cid, seq):
        pieces = body_pieces(self.kind, cid, seq)
        if cid % 2 == 0:
            return [post_head(16 * MiB)] + pieces
        return [b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"] + \
            chunked_pieces(pieces, 256 * 1024)

    def tick(self, dt):
        for c in list(self.clients):
            c.tick(dt)


class HeadsLoad(Load):
    name, kind, reads = "heads-1mib", b"h", True
    what = "200 connections each send a POST with a 1 MiB head at once, read its answer, and send the next"
    # None, though here every connection holding part of a head may be
    # waiting for more: the largest of them would then be ended.
    may_fail = 0

    def start(self):
        super().start()
        for cid in range(200):
            Exchanger(self, cid)

    def request(self, cid, seq):
        pieces = body_pieces(self.kind, cid, seq)
        return [big_head(sum(len(p) for p in pieces))] + pieces


class StalledGiveUpLoad(Load):
    name, kind, stalled = "stalled-give-up", b"s", True
    what = "standard output stalled; 500 connections each POST 64 KiB, wait 1 s and close without reading"
    may_fail = 0   # a POST waits for standard output before its body is read

    def start(self):
        super().start()
        for cid in range(500):
            Abandoner(self, cid, single(self.kind, cid), give_up=1.0)


class StalledRepostLoad(Load):
    name, kind, stalled = "stalled-repost", b"a", True
    what = ("standard output stalled; 200 clients each POST 64 KiB on a new connection, "
            "wait 0.5 s, close without reading, and post again")
    may_fail = 0   # a POST waits for standard output before its body is read

    def start(self):
        super().start()
        self.next_cid = 0
        for _ in range(200):
            self.post()

    def post(self):
        cid = self.next_cid
        self.next_cid += 1
        Abandoner(self, cid, single(self.kind, cid), give_up=0.5)

    def after_give_up(self, c):
        if not self.stopping:
            self.post()


class PipelinedLoad(Load):
    name, kind = "pipelined", b"p"
    what = "2,000 connections each send 1,000 small POSTs pipelined and never read (4 KiB receive buffer)"
    may_fail = 0   # each holds one small request at a time

    def start(self):
        super().start()
        for cid in range(2000):
            Abandoner(self, cid, self.posts(cid))

    def posts(self, cid):
        for seq in range(1000):
            key = (self.kind, cid, seq)
            body = tag(*key)
            yield key, [post_head(len(body)) + body]


LOADS = [UnreadLoad, UploadsLoad, HeadsLoad, StalledGiveUpLoad, StalledRepostLoad, PipelinedLoad]
LOAD_NAMES = [cls.name for cls in LOADS]


# --- the well-behaved client, a process of its own ---------------------------------------------

class GoodConn:
    def __init__(self, kind, cid):
        self.kind, self.cid = kind, cid
        self.seq = -1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        self.sock, self.fd = s, s.fileno()
        self.connected = False
        self.err = s.connect_ex(("127.0.0.1", PORT))
        self.out = b""
        self.record = None
        self.expect = None


def good_client_main(args):
    """Every `--every` seconds a 13-byte POST and a GET /, each on an idle
    kept-alive connection or a new one, until standard input ends; then it
    waits up to --drain seconds for the answers and prints a JSON list of
    [kind, connection, request, sent, answered, outcome, detail]."""
    # It ends when its standard input does (or its parent does), not on Ctrl+C.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    ep = select.epoll()
    ep.register(0, EPOLLIN)
    conns = {}
    idle = {"post": [], "get": []}
    count = {"post": 0, "get": 0}
    records = []

    def finish(c, outcome, detail=""):
        c.record[4] = time.monotonic()
        c.record[5] = outcome
        c.record[6] = detail
        c.record = c.expect = None
        if outcome == "exact":
            idle[c.kind].append(c)
            ep.modify(c.fd, EPOLLRDHUP)
        else:
            ep.unregister(c.fd)
            del conns[c.fd]
            c.sock.close()

    def issue(kind, now):
        c = idle[kind].pop() if idle[kind] else None
        if c is None:
            if kind == "post" and count[kind] >= 1000:
                records.append([kind, None, None, now, None, "no connection", "a thousand connections are open"])
                return
            c = GoodConn(kind, count[kind])
            count[kind] += 1
            conns[c.fd] = c
            ep.register(c.fd, EPOLLOUT | EPOLLRDHUP)
            if c.err not in (0, errno.EINPROGRESS):
                c.record = [kind, c.cid, 0, now, None, None, None]
                records.append(c.record)
                finish(c, "refused", errno.errorcode.get(c.err, str(c.err)))
                return
        c.seq += 1
        c.record = [kind, c.cid, c.seq, now, None, None, None]
        records.append(c.record)
        if kind == "post":
            body = tag(b"g", c.cid, c.seq)
            c.out = post_head(len(body)) + body
            c.expect = expected_echo(b"g", c.cid, c.seq)
        else:
            c.out = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
            c.expect = Expected(GET_ANSWER, [])
        ep.modify(c.fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP)

    def event(c, ev):
        if not c.connected:
            err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                finish(c, "refused", errno.errorcode.get(err, str(err)))
                return
            c.connected = True
        if c.record is None:
            # Idle: serv ended the connection between requests.
            ep.unregister(c.fd)
            del conns[c.fd]
            idle[c.kind].remove(c)
            c.sock.close()
            return
        if ev & EPOLLOUT and c.out:
            try:
                n = c.sock.send(c.out)
                c.out = c.out[n:]
            except BlockingIOError:
                pass
            except OSError as e:
                finish(c, "closed", "send: %s" % errno.errorcode.get(e.errno, e))
                return
        if ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP):
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError as e:
                finish(c, "closed", "receive: %s after %d bytes" % (errno.errorcode.get(e.errno, e),
                                                                   c.expect.received))
                return
            if data == b"":
                finish(c, "closed", "end of stream after %d bytes" % c.expect.received)
                return
            if data:
                c.expect.feed(data)
                if c.expect.fault:
                    finish(c, "wrong", c.expect.fault)
                    return
                if c.expect.done:
                    finish(c, "exact")
                    return
        ep.modify(c.fd, (EPOLLOUT if c.out else 0) | EPOLLIN | EPOLLRDHUP)

    t_next = time.monotonic()
    stop_by = None
    while True:
        now = time.monotonic()
        if stop_by is None and now >= t_next:
            issue("post", now)
            issue("get", now)
            t_next += args.every
        outstanding = [c for c in conns.values() if c.record is not None]
        if stop_by is not None and (not outstanding or now >= stop_by):
            break
        wait = (t_next - now) if stop_by is None else 0.05
        for fd, ev in ep.poll(max(0.0, min(wait, 0.05))):
            if fd == 0:
                if not os.read(0, 4096):
                    ep.unregister(0)
                    stop_by = time.monotonic() + args.drain
                continue
            c = conns.get(fd)
            if c is not None:
                event(c, ev)
    for c in list(conns.values()):
        if c.record is not None:
            finish(c, "unanswered", "%d bytes of the answer received" % c.expect.received)
    sys.stdout.write(json.dumps(records))
    sys.stdout.flush()
    return 0


class GoodClient:
    def __init__(self, every):
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", sys.executable, os.path.abspath(__file__), "--good-client",
             "--every", str(every)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self):
        try:
            out, _ = self.proc.communicate(timeout=30)
            return json.loads(out)
        except (subprocess.TimeoutExpired, ValueError) as e:
            self.proc.kill()
            self.proc.wait()
            return [["post", None, None, 0, None, "no report", str(e)]]


# --- one load against a fresh serv, and its checks ------------------------------------------

class Checks:
    """The rows of a load's table: what was checked, its figure, its bound,
    and whether it held."""

    def __init__(self):
        self.rows = []
        self.passed = True

    def add(self, what, figure, bound="", ok=None):
        if ok is False:
            self.passed = False
        self.rows.append((what, figure, bound, "-" if ok is None else "ok" if ok else "FAILED"))


def latency_figures(records, kind, resumed):
    """(count, exact, worst latency, when it was sent, problems) of one kind
    of the well-behaved client's requests; the latency of exact answers."""
    mine = [r for r in records if r[0] == kind]
    exact = [r for r in mine if r[5] == "exact"]
    worst, worst_at = 0.0, None
    for r in exact:
        late = r[4] - max(r[3], resumed if kind == "post" else r[3])
        if late > worst:
            worst, worst_at = late, r[3]
    problems = ["%s%s request %s: %s %s" % (kind, "" if r[1] is None else " %d" % r[1], r[2], r[5], r[6])
                for r in mine if r[5] != "exact"]
    return len(mine), len(exact), worst, worst_at, problems


def run_load(cls, args, top, version, limit, cpus):
    """One load against a fresh serv in a group of its own: what the load
    saw, and the checks on it."""
    label = "none" if limit is None else "%d" % (limit // MiB)
    group = Group(version, os.path.join(top, "%s-%s" % (label, cls.name)), limit)
    try:
        f = measure(cls, args, group, cpus)
    finally:
        removed = remove_group(group.path)
    checks, notes = judge(f, args)
    if not removed:
        notes.append("could not remove %s" % group.path)
    return checks, notes


def measure(cls, args, group, cpus):
    """Runs the load beside the well-behaved client and gathers the figures."""
    f = types.SimpleNamespace(load=None, limit=group.limit)
    serv = good = None
    eng = Engine()
    f.load = load = cls(eng)
    try:
        serv = Serv(args.serv, group, cpus)
        if not serv.wait_listening(10):
            raise RuntimeError("serv did not start: status %s, %r" % (serv.proc.poll(), serv.stderr()[-300:]))
        f.in_group = serv.proc.pid in group.procs()
        f.warm_ok, _, f.warm_detail = memory_probes.echo(tag(b"w", 0, 0))
        time.sleep(1.0)
        _, f.usage0, f.rss0 = serv.sample()
        good = GoodClient(args.every)
        time.sleep(0.2)
        f.t0 = t0 = time.monotonic()
        if load.stalled:
            serv.stall()
        load.start()
        ticked = [t0]

        def tick():
            now = time.monotonic()
            load.tick(now - ticked[0])
            ticked[0] = now
            eng.at(now + 0.02, tick)
        tick()
        eng.run(t0 + args.seconds, done=lambda: not serv.alive())
        t_end = time.monotonic()
        f.killed_at = None if serv.alive() else t_end - t0
        load.stop()
        eng.run(t_end + args.drain, done=lambda: not load.busy() or not serv.alive())
        load.end()
        f.t_last_close = load.last_close or time.monotonic()
        f.t_resumed = t0
        if load.stalled:
            serv.resume()
            f.t_resumed = time.monotonic()
        t_ref = max(f.t_last_close, f.t_resumed)
        # Memory back: sampled until the recovery time is up, read at its end.
        f.back_at = None
        while time.monotonic() < t_ref + args.recovery:
            _, usage, rss = serv.sample()
            if f.back_at is None and usage is not None and rss is not None and \
                    usage <= f.usage0 + MEMORY_SLACK and rss <= f.rss0 + MEMORY_SLACK:
                f.back_at = time.monotonic() - t_ref
            time.sleep(0.05)
        _, f.usage1, f.rss1 = serv.sample()
        f.alive = serv.alive()
        f.records = good.stop()
        good = None
        f.status, f.log = serv.stop()
        f.peak, f.oom = group.peak(), group.oom_kills()
        if f.killed_at is None and not f.alive:
            gone = [smp[0] for smp in serv.samples if smp[2] is None]
            f.killed_at = gone[0] - t0 if gone else None
        f.rss_peak = max((smp[2] for smp in serv.samples if smp[2] is not None), default=None)
        f.stderr = serv.stderr()
        return f
    finally:
        if good is not None:
            good.proc.kill()
            good.proc.wait()
        for c in list(load.clients):
            c.close()
        eng.ep.close()
        if serv is not None:
            serv.kill()
            serv.errfile.close()


def judge(f, args):
    """The checks of a load's figures: the rows of its table, and notes on
    what failed."""
    load, lc = f.load, f.log
    checks = Checks()
    notes = []
    # serv, its group and its end
    checks.add("serv in the group, limit", "%s, %s" % ("yes" if f.in_group else "no", mib(f.limit) if f.limit
                                                       else "none"), "yes", f.in_group)
    checks.add("warm-up echo", "exact" if f.warm_ok else f.warm_detail, "exact", f.warm_ok)
    checks.add("OOM kills in the group", str(f.oom), "0", f.oom == 0)
    checks.add("serv running at the end", "yes" if f.alive else "no, gone at %s" % (
        "%.1f s" % f.killed_at if f.killed_at is not None else "?"), "yes", f.alive)
    checks.add("exit status on SIGINT", exit_text(f.status), "2", f.status == 2)
    # the well-behaved client
    for kind, what in (("post", "13-byte POSTs"), ("get", "GET /")):
        n, exact, worst, worst_at, problems = latency_figures(f.records, kind, f.t_resumed)
        checks.add("%s exact" % what, "%d/%d" % (exact, n), "all", n > 0 and exact == n)
        timed = " (timed from when stdout was read again)" if kind == "post" and load.stalled else ""
        checks.add("%s worst latency%s" % (what, timed),
                   "%.3f s of %d answers%s" % (worst, exact, ", sent at %.1f s" % (worst_at - f.t0) if worst_at else "")
                   if exact else "no answers", "<= %g s" % args.latency, worst <= args.latency)
        if kind == "post" and load.stalled:
            meanwhile = sum(1 for r in f.records if r[0] == "post" and r[5] == "exact" and r[4] < f.t_resumed)
            checks.add("stdout stalled; 13-byte POSTs answered meanwhile", "%.1f s; %d" % (
                f.t_resumed - f.t0, meanwhile))
        notes.extend("well-behaved client: " + p for p in problems[:5])
        if len(problems) > 5:
            notes.append("well-behaved client: %d more" % (len(problems) - 5))
    # the load's clients
    if load.reads:
        waits = list(load.answers.values())
        checks.add("load requests begun", str(load.requests))
        checks.add("answers exact", "%d, longest wait for one %.1f s" % (len(waits), max(waits, default=0)),
                   "> 0", len(waits) > 0)
        checks.add("wrong answers", str(len(load.wrong)), "0", not load.wrong)
        checks.add("given up at the load's end, waiting", "%d, longest %.1f s" % (
            len(load.waiting_at_end), max(load.waiting_at_end, default=0)))
        checks.add("answers begun, not finished %g s after the end" % args.drain, str(len(load.unfinished)),
                   "0", not load.unfinished)
    else:
        checks.add("load requests begun", "%d, %d sent whole" % (load.requests, sum(load.sent_whole.values())))
        checks.add("clients that gave up", str(load.given_up))
    checks.add("connections serv ended or refused", str(len(load.failed)), "<= %d" % load.may_fail,
               len(load.failed) <= load.may_fail)
    notes.extend("ended by serv: " + x for x in load.failed[:5])
    if len(load.failed) > 5:
        notes.append("ended by serv: %d more" % (len(load.failed) - 5))
    notes.extend(load.wrong[:5] + load.unfinished[:5])
    # standard output
    checks.add("log lines", "%d whole, %.1f MiB" % (lc.lines, lc.bytes / MiB))
    checks.add("broken or unknown lines", str(lc.tally["broken"]), "0", lc.tally["broken"] == 0)
    checks.add("lines logged twice", str(lc.tally["twice"]), "0", lc.tally["twice"] == 0)
    checks.add("lines out of order on their connection", str(lc.tally["order"]), "0", lc.tally["order"] == 0)
    answered = [(b"w", 0, 0)] * f.warm_ok + list(load.answers) + [
        (b"g", r[1], r[2]) for r in f.records if r[0] == "post" and r[5] == "exact"]
    unlogged = [k for k in answered if lc.logged(k) != 1]
    checks.add("answered POSTs whose line is missing", str(len(unlogged)), "0", not unlogged)
    # A line cut short is right for a body its client cut off, which serv
    # serves as what arrived before the cut; an answered request's line is
    # whole (the check above).
    checks.add("lines of bodies cut off, their requests unanswered", str(len(lc.cut)))
    notes.extend("answered, yet not logged once: %s (%d times)" % (name_of(k), lc.logged(k)) for k in unlogged[:5])
    if not load.reads:
        logged = sum(lc.logged_of_first(kind, cid, n) for (kind, cid), n in load.sent_whole.items())
        checks.add("requests sent whole that were logged", "%d of %d" % (logged, sum(load.sent_whole.values())))
    notes.extend("standard output: " + p for p in lc.problems)
    # memory
    checks.add("group memory, serv RSS before", "%s, %s" % (mib(f.usage0), mib(f.rss0)))
    checks.add("group memory peak, serv RSS peak", "%s, %s" % (mib(f.peak), mib(f.rss_peak)))
    since = "stdout read again" if load.stalled and f.t_resumed >= f.t_last_close else "the last close"
    for what, before, after in (("group memory", f.usage0, f.usage1), ("serv RSS", f.rss0, f.rss1)):
        ok = after is not None and before is not None and after <= before + MEMORY_SLACK
        checks.add("%s %g s after %s" % (what, args.recovery, since), "%s (%s)" % (
            mib(after), "%+.1f MiB" % ((after - before) / MiB) if after is not None else "serv gone"),
            "<= +8 MiB", ok)
    checks.add("both back within 8 MiB", "after %.1f s" % f.back_at if f.back_at is not None else "no")
    if f.stderr:
        notes.append("serv's standard error: %r" % f.stderr[-500:])
    return checks, notes


def limit_run_main(args):
    """One limit's loads, one after another, in this network namespace."""
    def ended(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, ended)
    limit = None if args.limit_run == "none" else int(args.limit_run) * MiB
    label = "no limit" if limit is None else "%d MiB" % (limit // MiB)
    version = int(args.cgroup_version)
    cpus = memory_probes.parse_cpus(args.cpus)
    results = []
    try:
        run_loads(args, label, version, limit, cpus, results)
    except KeyboardInterrupt:
        return 130
    print("@@result " + json.dumps(results), flush=True)
    return 0


def run_loads(args, label, version, limit, cpus, results):
    for name in args.only.split(","):
        cls = next(c for c in LOADS if c.name == name)
        started = time.monotonic()
        try:
            checks, notes = run_load(cls, args, args.cgroup_top, version, limit, cpus)
        except (RuntimeError, OSError) as e:
            checks, notes = Checks(), []
            checks.add("the load ran", "%s: %s" % (type(e).__name__, e), "yes", False)
        seconds = time.monotonic() - started
        log("### %s, %s: %s\n" % (cls.name, label, cls.what))
        log(memory_probes.table(checks.rows, ("check", "figure", "bound", "")))
        for n in notes:
            log("- " + n)
        log("\n(%.0f s)\n" % seconds)
        summary = next((r[1] for r in checks.rows if r[0] == "serv running at the end"), "-")
        results.append([cls.name, checks.passed, summary, [r[0] for r in checks.rows if r[3] == "FAILED"]])
        print("@@progress %s %s: %s" % (label, cls.name, "passed" if checks.passed else "FAILED"), flush=True)


# --- the whole run ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description="serv under a memory limit.")
    ap.add_argument("--serv", help="the serv binary (the Release build)")
    ap.add_argument("--seconds", type=float, default=30, help="seconds of each load")
    ap.add_argument("--only", default=",".join(LOAD_NAMES), help="loads to run: " + ",".join(LOAD_NAMES))
    ap.add_argument("--limits", default="64,256", help="memory limits in MiB, each run side by side")
    ap.add_argument("--no-limit", action="store_true", help="the same loads in a cgroup without a limit")
    ap.add_argument("--serial", action="store_true", help="one limit after the other")
    ap.add_argument("--loops", type=int, default=4, help="CPUs serv runs on, and so its event loops")
    ap.add_argument("--latency", type=float, default=1.0, help="worst latency of the well-behaved client")
    ap.add_argument("--recovery", type=float, default=3.0, help="seconds for memory to come back")
    ap.add_argument("--drain", type=float, default=20.0, help="seconds for begun answers after a load")
    ap.add_argument("--every", type=float, default=0.1, help=argparse.SUPPRESS)
    ap.add_argument("--good-client", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--log-checker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--limit-run", help=argparse.SUPPRESS)
    ap.add_argument("--cgroup-top", help=argparse.SUPPRESS)
    ap.add_argument("--cgroup-version", help=argparse.SUPPRESS)
    ap.add_argument("--cpus", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.log_checker:
        return log_checker_main()
    if args.good_client:
        args.drain = 5.0
        return good_client_main(args)
    if not args.serv:
        ap.error("--serv is required")
    args.serv = os.path.abspath(args.serv)
    if args.limit_run:
        return limit_run_main(args)
    if not os.access(args.serv, os.X_OK):
        ap.error("%s is not an executable" % args.serv)
    names = [n for n in args.only.split(",") if n]
    unknown = [n for n in names if n not in LOAD_NAMES]
    if unknown or not names:
        ap.error("--only: unknown load %s (known: %s)" % (", ".join(unknown), ", ".join(LOAD_NAMES)))
    limits = ["none"] if args.no_limit else [str(int(x)) for x in args.limits.split(",") if x]

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    version, root = find_memory_hierarchy()
    if version is None:
        print("FAILED: cannot make a memory cgroup: %s" % root)
        return 1
    try:
        top = make_top(version, root)
    except OSError as e:
        print("FAILED: cannot make a memory cgroup under %s (cgroup v%d): %s" % (root, version, e))
        return 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    cpus = sorted(os.sched_getaffinity(0))
    loops = max(1, min(args.loops, len(cpus)))
    parallel = not args.serial and len(limits) > 1
    log("# serv under memory limits\n")
    log("serv: %s; memory cgroup v%d under %s; limits: %s; %g s per load; %s; serv on %d CPUs (its event loops)\n" % (
        args.serv, version, top, ", ".join("none" if x == "none" else x + " MiB" for x in limits), args.seconds,
        "side by side" if parallel else "one after the other", loops))
    runs, done = [], []
    started = time.monotonic()
    failed = False
    try:
        pending = list(enumerate(limits))
        while pending or runs:
            while pending and (parallel or not runs):
                i, lim = pending.pop(0)
                own = cpus[i * loops:(i + 1) * loops] if len(cpus) >= loops * len(limits) + 2 else cpus[:loops]
                # Side by side, the second limit takes the loads in the other
                # order, so that the heavy ones do not meet.
                order = names if i % 2 == 0 else list(reversed(names))
                cmd = ["setpriv", "--pdeathsig", "TERM", "unshare", "--net", "--", "sh", "-c",
                       'ip link set lo up && exec "$@"', "sh", sys.executable, os.path.abspath(__file__),
                       "--serv", args.serv, "--seconds", str(args.seconds), "--only", ",".join(order),
                       "--latency", str(args.latency), "--recovery", str(args.recovery), "--drain", str(args.drain),
                       "--every", str(args.every), "--limit-run", lim, "--cgroup-top", top,
                       "--cgroup-version", str(version), "--cpus", cpus_text(own)]
                runs.append(LimitRun(i, lim, cmd, len(names) * (args.seconds + args.drain + 30) + 60))
            for r in list(runs):
                if r.finished():
                    runs.remove(r)
                    done.append(r)
            time.sleep(0.2)
    except KeyboardInterrupt:
        log("interrupted")
        failed = True
    finally:
        for r in runs:
            r.kill()
            done.append(r)
        if not remove_group(top):
            print("could not remove %s" % top)
            failed = True
    done.sort(key=lambda r: r.index)
    rows = []
    for r in done:
        r.report()
        failed |= not r.passed()
        for name, passed, alive, failures in sorted(r.results, key=lambda x: names.index(x[0])):
            rows.append((r.label, name, alive, "passed" if passed else "FAILED: " + "; ".join(failures)))
        if not r.results:
            rows.append((r.label, "-", "-", "FAILED: the run ended with status %s" % r.status))
    log("## Summary\n")
    log(memory_probes.table(rows, ("limit", "load", "serv running at the end", "result")))
    log("\n%s in %.0f s" % ("FAILED" if failed else "passed", time.monotonic() - started))
    return 1 if failed else 0


class LimitRun:
    """One limit's run in its own network namespace: its progress passed on
    at once, its tables when it ends."""

    def __init__(self, index, limit, cmd, wall):
        self.index = index
        self.label = "none" if limit == "none" else limit + " MiB"
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.deadline = time.monotonic() + wall
        self.text = []
        self.results = []
        self.status = None
        self.relay = threading.Thread(target=self._relay, daemon=True)
        self.relay.start()

    def _relay(self):
        for line in self.proc.stdout:
            if line.startswith("@@progress "):
                log(line[len("@@progress "):].rstrip())
            elif line.startswith("@@result "):
                self.results = json.loads(line[len("@@result "):])
            else:
                self.text.append(line)

    def finished(self):
        if self.proc.poll() is None and time.monotonic() > self.deadline:
            log("%s: overran its time, ending it" % self.label)
            self.kill()
        return self.proc.poll() is not None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.relay.join(5)

    def report(self):
        self.relay.join(5)
        self.status = self.proc.returncode
        log("## %s\n" % self.label)
        log("".join(self.text))

    def passed(self):
        return self.status == 0 and bool(self.results) and all(r[1] for r in self.results)


if __name__ == "__main__":
    sys.exit(main())
