"""Tables for the streaming benchmark from the JSON lines written by sse_client.py.

report.py delay DIRECT.json KORVALIN.json NGINX.json
report.py hold STREAMS IDLE_RSS_KB KV_ABORT.json NG_ABORT.json KV_FINISH.json
"""
import json
import sys


def load(path):
    with open(path) as f:
        return json.loads(f.read().strip().splitlines()[-1])


def delay(paths):
    rows = [("direct", load(paths[0])), ("korvalin", load(paths[1])), ("nginx", load(paths[2]))]
    base = rows[0][1]
    print("%-10s %13s %13s %13s %13s %13s %7s  %s" % ("target", "delay p50 ms", "delay p99 ms", "added p50 ms",
                                                     "added p99 ms", "1st event ms", "events", "problems"))
    for name, d in rows:
        print("%-10s %13.3f %13.3f %+13.3f %+13.3f %13.3f %7d  %s" % (
            name, d["delay_p50_ms"], d["delay_p99_ms"], d["delay_p50_ms"] - base["delay_p50_ms"],
            d["delay_p99_ms"] - base["delay_p99_ms"], d["ttfe_p50_ms"], d["events"], ",".join(d["problems"]) or "none"))


def mib(kb):
    return "%.1f" % (kb / 1024.0) if kb is not None else "-"


def sample_row(label, s):
    if s is None:
        return
    u = s.get("upstream")
    ups = ("active=%s completed=%s aborted=%s" % (u.get("active"), u.get("served"), u.get("aborted"))
           if u and "error" not in u else "-")
    if not s.get("alive", True):
        print("%-38s PROCESS GONE" % label)
        return
    print("%-38s %8s %8s %6s %7s   %s" % (label, mib(s.get("VmRSS")), mib(s.get("VmHWM")), s.get("fds", "-"),
                                         s.get("Threads", "-"), ups))


def hold(args):
    n, idle = int(args[0]), int(args[1])
    kv, ng, fin = load(args[2]), load(args[3]), load(args[4])
    head = "%-38s %8s %8s %6s %7s   %s"
    print(head % ("korvalin, clients reset mid-stream", "VmRSS", "VmHWM", "fds", "threads", "upstream streams (cumulative)"))
    print("%-38s %8s" % ("idle after start", mib(idle)))
    sample_row("before", kv["before"])
    sample_row("all %d open (+1 s)" % n, kv.get("during"))
    sample_row("all %d open (+3 s)" % n, kv.get("during_later"))
    sample_row("3 s after the clients reset", kv.get("after"))
    sample_row("8 s after the clients reset", kv.get("after_later"))
    print("  opened in %.2f s, first event on %d/%d; problems: %s" % (
        kv["open_s"], kv["first_events"], n, ",".join(kv["problems"]) or "none"))
    print(head % ("nginx worker, same test", "VmRSS", "VmHWM", "fds", "threads", ""))
    sample_row("before", ng["before"])
    sample_row("all %d open (+1 s)" % n, ng.get("during"))
    sample_row("3 s after the clients reset", ng.get("after"))
    sample_row("8 s after the clients reset", ng.get("after_later"))
    print("  opened in %.2f s, first event on %d/%d; problems: %s" % (
        ng["open_s"], ng["first_events"], n, ",".join(ng["problems"]) or "none"))
    print(head % ("korvalin, streams run to their end", "VmRSS", "VmHWM", "fds", "threads", ""))
    sample_row("before", fin["before"])
    sample_row("all %d open" % n, fin.get("during"))
    sample_row("all ended, clients still connected", fin.get("after"))
    sample_row("5 s after the clients closed", fin.get("after_later"))
    print("  finished %d/%d; problems: %s" % (fin.get("finished", 0), n, ",".join(fin["problems"]) or "none"))
    during = kv.get("during") or {}
    if during.get("VmRSS"):
        print("korvalin with %d open streams: VmRSS %s MiB (%s the 64 MiB aim), %.1f KiB and %.2f descriptors per stream over idle" % (
            n, mib(during["VmRSS"]), "under" if during["VmRSS"] < 64 * 1024 else "OVER",
            (during["VmRSS"] - kv["before"]["VmRSS"]) / n, (during["fds"] - kv["before"]["fds"]) / n))


if __name__ == "__main__":
    {"delay": delay, "hold": hold}[sys.argv[1]](sys.argv[2:])
