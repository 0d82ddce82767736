#!/usr/bin/env python3
"""The checks of deploy/scale-out.sh that need a client of their own: exact
echoes through the balancer, a numbered series of POSTs whose log lines show
each instance's share, a steady stream of requests timed one by one, and
HAProxy's view of its servers through its stats socket.

    balancer_client.py echoes PORT                   exit 0 if every echo was exact
    balancer_client.py posts PORT COUNT PREFIX       COUNT POSTs of PREFIX-<k>
    balancer_client.py stream PORT SECONDS OUT [CONNECTIONS]
                                                     timed requests, one line each in OUT,
                                                     for SECONDS or until SIGTERM
    balancer_client.py wait SOCKET SERVER STATE      until HAProxy shows SERVER in STATE
"""
import http.client
import os
import signal
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
SIZES = [0, 1, 2048, 2049, 1 << 20]
TIMEOUT = 10


def read_interim(sock):
    """Reads one interim response head, byte by byte so that nothing after it
    is consumed; returns its status line."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            raise ConnectionError("connection closed while waiting for 100 Continue")
        head += byte
    return head.split(b"\r\n", 1)[0]


def chunks(body, size=1000):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
    return out + b"0\r\n\r\n"


def echo_once(sock, body, chunked, expect):
    """Sends one POST of `body` on `sock` and returns the response (status,
    body, whether the connection stays open). With `expect`, the body is sent
    only after the interim 100 Continue."""
    head = [b"POST /echo HTTP/1.1", b"Host: serv", b"Content-Type: application/octet-stream"]
    head.append(b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % len(body))
    if expect:
        head.append(b"Expect: 100-continue")
    sock.sendall(b"\r\n".join(head) + b"\r\n\r\n")
    # A declared empty body leaves nothing to wait for: the final response
    # may come at once (a 100 before it is skipped by the parser).
    if expect and (chunked or body):
        line = read_interim(sock)
        if not line.startswith(b"HTTP/1.1 100 "):
            raise ValueError(f"expected 100 Continue, got {line!r}")
    sock.sendall(chunks(body) if chunked else body)
    response = http.client.HTTPResponse(sock)
    response.begin()
    data = response.read()
    return response.status, data, not response.will_close


def echoes(port):
    """Every size, declared and chunked, with and without Expect, on one
    kept-alive connection (a new one when the balancer closes it)."""
    cases = [(size, chunked, expect) for size in SIZES for chunked in (False, True)
             for expect in (False, True)]
    sock = None
    exact = 0
    for size, chunked, expect in cases:
        body = os.urandom(size)
        name = f"{size} B {'chunked' if chunked else 'declared'}{' + Expect' if expect else ''}"
        try:
            if sock is None:
                sock = socket.create_connection((HOST, port), timeout=TIMEOUT)
            status, data, keep = echo_once(sock, body, chunked, expect)
        except (OSError, ValueError, http.client.HTTPException) as e:
            print(f"python: {name}: {e!r}", file=sys.stderr)
            sock = None
            continue
        if status == 200 and data == body:
            exact += 1
        else:
            print(f"python: {name}: status {status}, {len(data)} bytes back", file=sys.stderr)
        if not keep:
            sock.close()
            sock = None
    print(f"{exact} {len(cases)}")
    return 0 if exact == len(cases) else 1


def posts(port, count, prefix):
    """COUNT small POSTs on one kept-alive connection, each checked."""
    conn = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT)
    failed = 0
    for k in range(count):
        body = f"{prefix}-{k}".encode()
        conn.request("POST", "/echo", body=body)
        response = conn.getresponse()
        if response.status != 200 or response.read() != body:
            failed += 1
    conn.close()
    return 1 if failed else 0


def stream(port, seconds, out, threads=4):
    """Small POSTs back to back from `threads` kept-alive connections for
    SECONDS or until SIGTERM; one line per request in OUT: its end time and 1
    (exact echo) or 0 (failed)."""
    deadline = time.time() + seconds
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    lines = []
    lock = threading.Lock()

    def client(n):
        conn = None
        k = 0
        while time.time() < deadline and not stopped.is_set():
            body = f"stream-{n}-{k}".encode()
            k += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(HOST, port, timeout=5)
                conn.request("POST", "/echo", body=body)
                response = conn.getresponse()
                ok = response.status == 200 and response.read() == body
                if response.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                ok = False
                if conn is not None:
                    conn.close()
                conn = None
            with lock:
                lines.append(f"{time.time():.6f} {int(ok)}\n")
        if conn is not None:
            conn.close()

    workers = [threading.Thread(target=client, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    with open(out, "w") as f:
        f.writelines(sorted(lines))
    return 0


def server_state(sock_path, server):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(TIMEOUT)
        s.connect(sock_path)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    header, *rows = data.decode().splitlines()
    columns = header.lstrip("# ").split(",")
    for row in rows:
        fields = dict(zip(columns, row.split(",")))
        if fields.get("svname") == server:
            return fields["status"]
    raise SystemExit(f"HAProxy has no server {server}")


def wait(sock_path, server, state, timeout=15):
    """Waits until HAProxy reports SERVER's status as STATE (UP, DOWN);
    prints the time it did."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if server_state(sock_path, server).split()[0] == state:
            print(f"{time.time():.6f}")
            return 0
        time.sleep(0.05)
    print(f"{server} not {state} after {timeout} s", file=sys.stderr)
    return 1


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "echoes":
        return echoes(int(args[0]))
    if command == "posts":
        return posts(int(args[0]), int(args[1]), args[2])
    if command == "stream":
        return stream(int(args[0]), float(args[1]), args[2], *map(int, args[3:4]))
    if command == "wait":
        return wait(args[0], args[1], args[2])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
