"""Opens N HTTP/1.1 keep-alive connections, sends one GET /health on each and reads the answer,
then samples the server process PID (VmRSS, VmHWM, descriptors) with all of them idle, closes
them and samples again after 2 s. Prints one JSON line.

Usage: idle_conns.py PORT N PID
"""
import json
import os
import resource
import socket
import sys
import time

port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def sample():
    d = {}
    with open("/proc/%d/status" % pid) as f:
        for ln in f:
            k, _, v = ln.partition(":")
            if k in ("VmRSS", "VmHWM"):
                d[k] = int(v.split()[0])
    d["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return d


out = {"before": sample()}
conns, failures = [], 0
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
    got = b""
    while not got.endswith(b"}"):
        data = s.recv(4096)
        if not data:
            failures += 1
            break
        got += data
    conns.append(s)
time.sleep(0.5)
out["idle"] = sample()
# Still usable after sitting idle: one more request on the first and last connection.
for s in (conns[0], conns[-1]):
    s.sendall(b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
    if not s.recv(4096).startswith(b"HTTP/1.1 200"):
        failures += 1
for s in conns:
    s.close()
time.sleep(2)
out["after"] = sample()
out["failures"] = failures
print(json.dumps(out))
