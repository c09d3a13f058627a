#!/usr/bin/env python3
"""Connection flood and trickling head against quorvel-server with a lowered descriptor limit.

Starts the server on 127.0.0.1 with RLIMIT_NOFILE lowered (FLOOD_NOFILE, default 1024), opens
FLOOD_CONNECTIONS (default 1100) silent connections from 127.0.0.1, and meanwhile times health
checks from 127.0.0.2 and requests of a client connected from 127.0.0.3 before the flood. Then
sends one request head a line every 2 s and times how long the server keeps it. Prints the
connections the flood kept, the server's open descriptors, and the latencies.

Usage: bench/server/flood.py [BUILD_DIR]   (default build/, needs bin/quorvel-server built)
"""
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
server_bin = os.path.join(build, "bin", "quorvel-server")
nofile = int(os.environ.get("FLOOD_NOFILE", "1024"))
flood_count = int(os.environ.get("FLOOD_CONNECTIONS", "1100"))


def lowered_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))


def request(source, port, timeout=30.0, sock=None):
    """Seconds until a GET /api/v1/health is answered, or None."""
    start = time.monotonic()
    own = sock is None
    try:
        if own:
            sock = socket.socket()
            sock.settimeout(timeout)
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", port))
        sock.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n" +
                     (b"Connection: close\r\n" if own else b"") + b"\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        if answer.startswith(b"HTTP/1.1 200"):
            if not own:  # read the body so the next answer starts clean
                length = int(answer.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                body = answer.split(b"\r\n\r\n", 1)[1]
                while len(body) < length:
                    body += sock.recv(4096)
            return time.monotonic() - start
        return None
    except OSError:
        return None
    finally:
        if own and sock:
            sock.close()


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (flood_count + 200, flood_count + 200))
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"server": {"log_requests": False}}, f)
        proc = subprocess.Popen(
            [server_bin, "serve", "--listen", "127.0.0.1:0", "--data-dir", os.path.join(work, "data"),
             "--insecure-http", "--config", os.path.join(work, "config.json")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=lowered_limit, text=True)
        port = None
        for line in proc.stdout:
            if "listening on" in line:
                port = int(line.rsplit(":", 1)[1].split("/")[0])
                break
        try:
            established = socket.socket()
            established.settimeout(30)
            established.bind(("127.0.0.3", 0))
            established.connect(("127.0.0.1", port))
            quiet = [request("127.0.0.2", port) for _ in range(5)]

            flood = []
            for _ in range(flood_count):
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect_ex(("127.0.0.1", port))
                except OSError:
                    pass
                flood.append(s)
            time.sleep(2)
            during = [request("127.0.0.2", port) for _ in range(10)]
            established_during = [request(None, port, sock=established) for _ in range(5)]
            kept = 0
            for s in flood:
                try:
                    s.setblocking(True)
                    s.settimeout(0.01)
                    if s.recv(1) == b"":
                        continue
                    kept += 1
                except socket.timeout:
                    kept += 1
                except OSError:
                    pass
            fds = len(os.listdir(f"/proc/{proc.pid}/fd"))
            for s in flood:
                s.close()

            trickle = socket.socket()
            trickle.connect(("127.0.0.1", port))
            trickle.settimeout(0.1)
            start = time.monotonic()
            trickle.sendall(b"GET /api/v1/health HTTP/1.1\r\n")
            answer = b""
            for n in range(60):
                try:
                    trickle.sendall(b"X-Trickle: %d\r\n" % n)
                except OSError:
                    break
                deadline = time.monotonic() + 2
                closed = False
                while time.monotonic() < deadline:
                    try:
                        chunk = trickle.recv(4096)
                        if not chunk:
                            closed = True
                            break
                        answer += chunk
                    except socket.timeout:
                        pass
                if closed:
                    break
            held = time.monotonic() - start
            status_line = answer.split(b"\r\n")[0].decode(errors="replace") or "none"

            def fmt(values):
                ok = [v * 1000 for v in values if v is not None]
                if not ok:
                    return f"0 of {len(values)} answered"
                return (f"{len(ok)} of {len(values)} answered, median {statistics.median(ok):.1f} ms, "
                        f"max {max(ok):.1f} ms")

            print(f"descriptor limit of the server: {nofile}")
            print(f"flood from 127.0.0.1: {flood_count} connections, {kept} kept open by the server")
            print(f"server descriptors open during the flood: {fds}")
            print(f"health checks from 127.0.0.2 before the flood: {fmt(quiet)}")
            print(f"health checks from 127.0.0.2 during the flood: {fmt(during)}")
            print(f"requests of the client connected before the flood: {fmt(established_during)}")
            print(f"trickling head (a line every 2 s): closed after {held:.1f} s, answer {status_line}")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
