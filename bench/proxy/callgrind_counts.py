"""Reads callgrind output files: the instructions they count and how often chosen functions were
called (the lock functions, say). Several files (one per thread) are added up.

Usage: callgrind_counts.py FILE... -> one JSON object: {"ir": N, "calls": {name: N}, "threads": [N...]}
"""
import json
import re
import sys

# Called per lock taken, whichever lock: a request path that takes none calls none of these.
WATCHED = re.compile(r"^(__?_?pthread_mutex_(lock|trylock)|pthread_mutex_(lock|trylock)|"
                     r"__?_?pthread_rwlock_(rd|wr)lock|pthread_rwlock_(rd|wr)lock|"
                     r"__lll_lock_wait|__tz_convert|localtime_r|__tzfile_compute)$")


def read(path, calls):
    ir = 0
    names = {}
    callee = None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                ir = max(ir, int(line.split()[1]))
            elif line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    callee = names.get(m.group(1))
                else:
                    callee = line[4:].strip()
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
            elif line.startswith("calls=") and callee is not None:
                # Versioned names (pthread_mutex_lock@@GLIBC_2.2.5) and recursion marks ('2) aside.
                name = re.sub(r"(@.*|'\d+)$", "", callee)
                if WATCHED.match(name):
                    n = int(line[6:].split()[0])
                    calls[name] = calls.get(name, 0) + n
                callee = None
    return ir


def main():
    calls = {}
    threads = [read(p, calls) for p in sys.argv[1:]]
    print(json.dumps({"ir": sum(threads), "calls": calls, "threads": threads}))


if __name__ == "__main__":
    main()
