#!/usr/bin/env python3
"""Holds many idle keep-alive connections to a server and measures its memory.

Opens COUNT connections from this one process, does one GET on each, and
keeps them open and idle. Reads the server's resident memory (VmRSS of the
process and its children) before and after, checks that a request on a new
connection is still answered while they are held, checks how many of the
held connections the server kept, then closes them all. Prints one JSON line.

Every wait has a deadline; the whole run is bounded by --deadline seconds.
"""
import argparse
import errno
import json
import os
import resource
import selectors
import socket
import sys
import time

# Linux's IP_BIND_ADDRESS_NO_PORT: the port is picked at connect() time, per
# destination, so spreading sources does not exhaust ports at bind time.
IP_BIND_ADDRESS_NO_PORT = 24
PER_SOURCE = 5000          # connections per 127.0.0.x source address
IN_FLIGHT = 500            # connections being opened at once


def tree_pids(pid):
    """The process and its direct children (a master and its workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            pids.append(int(entry))
    return pids


def rss_bytes(pid):
    total = 0
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def response_complete(buf):
    """Length of the first complete response in buf, or 0 if incomplete.

    Handles Content-Length, chunked (ending in an empty last chunk with no
    trailer) and a header-only response."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return 0
    head = buf[:end].lower()
    body_start = end + 4
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip() == b"content-length":
            n = int(value.strip())
            return body_start + n if len(buf) >= body_start + n else 0
        if name.strip() == b"transfer-encoding" and b"chunked" in value:
            tail = buf.find(b"0\r\n\r\n", body_start)
            return tail + 5 if tail >= 0 else 0
    return body_start


def wants_close(buf):
    head = buf[: buf.find(b"\r\n\r\n")].lower()
    return b"connection: close" in head


def one_request(port, request, timeout):
    """Sends `request` on a new connection; returns (ok, seconds)."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            buf = b""
            while not response_complete(buf):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False, time.monotonic() - start
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            ok = buf.startswith(b"HTTP/1.1 200") and bool(response_complete(buf))
            return ok, time.monotonic() - start
    except OSError:
        return False, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True, help="the server's process id")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--deadline", type=float, default=90.0)
    args = ap.parse_args()
    stop_at = time.monotonic() + args.deadline

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < args.count + 64:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is too low for {args.count} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    get = (f"GET /idle HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n").encode()
    post = (f"POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
            f"Content-Length: 13\r\n\r\nHello, World!").encode()

    # One request first, so the baseline counts what any serving process has.
    ok, _ = one_request(args.port, get, 5.0)
    if not ok:
        sys.exit("the server did not answer the first request")
    rss_before = rss_bytes(args.pid)

    sel = selectors.DefaultSelector()
    held = []           # sockets whose GET was answered, now idle
    failed = 0
    started = 0
    pending = {}        # socket -> received bytes, or None while connecting
    while (started < args.count or pending) and time.monotonic() < stop_at:
        while started < args.count and len(pending) < IN_FLIGHT:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((f"127.0.0.{2 + started // PER_SOURCE}", 0))
            s.setblocking(False)
            rc = s.connect_ex(("127.0.0.1", args.port))
            if rc not in (0, errno.EINPROGRESS):
                s.close()
                failed += 1
            else:
                pending[s] = None
                sel.register(s, selectors.EVENT_WRITE)
            started += 1
        for key, _ in sel.select(timeout=min(1.0, max(0.0, stop_at - time.monotonic()))):
            s = key.fileobj
            buf = pending[s]
            try:
                if buf is None:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, os.strerror(err))
                    s.send(get)
                    pending[s] = b""
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed before the response")
                buf += chunk
                pending[s] = buf
                if response_complete(buf):
                    sel.unregister(s)
                    del pending[s]
                    if wants_close(buf):
                        s.close()
                        failed += 1
                    else:
                        held.append(s)
            except OSError:
                sel.unregister(s)
                del pending[s]
                s.close()
                failed += 1
    for s in pending:
        sel.unregister(s)
        s.close()
        failed += 1

    rss_after = rss_bytes(args.pid)
    fresh_ok, fresh_seconds = one_request(args.port, post, 5.0)

    # Connections the server closed meanwhile are readable (end of stream).
    for s in held:
        sel.register(s, selectors.EVENT_READ)
    dropped = len(sel.select(timeout=0)) if held else 0

    for s in held:
        sel.unregister(s)
        s.close()
    result = {
        "opened": len(held),
        "failed": failed,
        "dropped": dropped,
        "rss_before": rss_before,
        "rss_after": rss_after,
        "rss_per_conn": (rss_after - rss_before) / len(held) if held else None,
        "fresh_ok": fresh_ok,
        "fresh_ms": fresh_seconds * 1000.0,
    }
    print("IDLE " + json.dumps(result))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
