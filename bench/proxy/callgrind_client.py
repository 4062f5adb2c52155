#!/usr/bin/env python3
"""Sends one body COUNT times, one after another on one keep-alive connection, and checks every
answer is a 200: the load of a callgrind run, where the proxy is too slow for wrk.

Usage: callgrind_client.py PORT PATH BODY_FILE COUNT
"""
import http.client
import sys


def main():
    port, path, body_file, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(body_file, "rb") as f:
        body = f.read()
    headers = {"content-type": "application/json", "anthropic-version": "2023-06-01"}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for i in range(count):
        conn.request("POST", path, body=body, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        if answer.status != 200:
            sys.exit(f"request {i}: status {answer.status}: {data[:200]!r}")
    conn.close()


if __name__ == "__main__":
    main()
