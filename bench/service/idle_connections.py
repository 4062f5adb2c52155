"""Opens N keep-alive connections to a server, sends one /health request on each, reads the
answer, then keeps them all open until stdin closes. Prints "ready" once all are idle."""
import resource
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n")
    got = b""
    while not got.endswith(b"}"):
        got += s.recv(4096)
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
