#!/usr/bin/env python3
"""Turns bench/run's raw.tsv and the side measurements into report.md and
summary.tsv (the chart's data).  Usage: report.py OUT ROUNDS SECONDS CONNS"""
import csv
import os
import platform
import statistics
import subprocess
import sys

out, rounds, seconds, conns = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rows = list(csv.DictReader(open(os.path.join(out, "raw.tsv")), delimiter="\t"))
order, by_peer = [], {}
for r in rows:
    if r["peer"] not in by_peer:
        order.append(r["peer"])
        by_peer[r["peer"]] = []
    by_peer[r["peer"]].append(r)

LABELS = {
    "bare": "bare C server (accept, read, write, close)",
    "fcgi1": "nginx + FastCGI responder (libfcgi, 1 thread)",
    "fcgi4": "nginx + FastCGI responder (libfcgi, 4 threads)",
    "cgi": "nginx + fcgiwrap + CGI program (fork/exec per request)",
    "soup_ka": "libsoup SoupServer, keep-alive",
    "soup_close": "libsoup SoupServer, one request per connection",
    "lum": "lumhttp-gateway + application on liblumhttp",
}
TOOL = {k: "bench-load, close" for k in LABELS}
TOOL["soup_ka"] = "bench-load, keep-alive"


def med(peer, field):
    vals = [float(r[field]) for r in by_peer[peer] if r[field] not in ("", None)]
    return statistics.median(vals) if vals else None


def spread(peer, field):
    vals = [float(r[field]) for r in by_peer[peer]]
    return min(vals), max(vals)


lines = []
w = lines.append
w(f"# Benchmark: answering GET /hello?x=1\n")
w(f"Machine: {platform.node()}, {os.cpu_count()} CPUs, kernel {platform.release()}; "
  f"load average at the end {os.getloadavg()[0]:.1f}.  ")
w(f"{rounds} rounds, {seconds} s per peer per round, {conns} connections, every peer on 127.0.0.1; "
  "the peers alternate within each round.  Each cell is the median over the rounds "
  "(requests/s: min-max in brackets).  CPU is user+sys of the peer's whole process group "
  "(reaped children included) over the run, divided by the requests answered.\n")
w("| peer | requests/s | p50 ms | p99 ms | errors | CPU us/request | tool |")
w("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
summary = []
for p in order:
    lo, hi = spread(p, "rps")
    cpu = f"{med(p, 'cpu_us_per_req'):.1f}"
    if p == "lum":
        cpu += f" (gateway {med(p, 'gw_us'):.1f} + application {med(p, 'app_us'):.1f})"
    errors = sum(int(r["errors"]) for r in by_peer[p])
    w(f"| {LABELS.get(p, p)} | {med(p, 'rps'):.0f} ({lo:.0f}-{hi:.0f}) | {med(p, 'p50_us') / 1000:.2f} | "
      f"{med(p, 'p99_us') / 1000:.2f} | {errors} | {cpu} | {TOOL.get(p, 'bench-load')} |")
    summary.append((p, med(p, "rps"), med(p, "cpu_us_per_req")))
w("")
w("bench-load (bench/load.c): N threads, each connects, sends the request, reads to EOF "
  "(keep-alive: to the end of the Content-Length body), checks for a 200 with body \"ok\\n\", "
  "and closes with SO_LINGER 0 so no TIME_WAIT piles up on the client.  An error is a failed "
  "connect or an answer that is not that 200.")
if "fcgi1" in by_peer and "lum" in by_peer:
    ours, theirs = med("lum", "rps"), med("fcgi1", "rps")
    w(f"\nOurs against nginx + FastCGI (1 thread): {ours:.0f} vs {theirs:.0f} requests/s "
      f"({100 * ours / theirs:.0f} %).")
w("\n![requests per second](rps.png)\n")

w("## Per round\n")
w("| round | peer | requests/s | p50 us | p99 us | errors | requests | CPU us/request |")
w("| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for r in rows:
    w(f"| {r['round']} | {r['peer']} | {r['rps']} | {r['p50_us']} | {r['p99_us']} | {r['errors']} | "
      f"{r['requests']} | {r['cpu_us_per_req']} |")


def section(title, name, note):
    w(f"\n## {title}\n")
    w(note + "\n")
    try:
        text = open(os.path.join(out, name)).read().rstrip()
    except OSError:
        text = "(not measured)"
    w("```\n" + text + "\n```")


section("Relay body throughput", "relay.txt",
        "bench-relay: the relay thread copying a body from the pipe to a socket, next to a bare "
        "splice(2) loop and a 64 KiB read/write loop, over AF_UNIX and TCP loopback.")
section("Intake parse rate", "parse.txt",
        "bench-parse (Google Benchmark): lum::parse_request_message and lum_http_util_parse_query on "
        "a short and a form-sized request, and datagrams with a descriptor through the real socket "
        "(receive, uid check with getpwnam_r, parse, callback), in batches of 32.")
section("Memory of open responses", "memory.txt",
        "bench-memory: one application holding that many streaming responses open at once "
        "(headers sent, stream kept); each costs a relay thread, a pipe and the connection.")
open(os.path.join(out, "report.md"), "w").write("\n".join(lines) + "\n")
with open(os.path.join(out, "summary.tsv"), "w") as f:
    for i, (p, rps, cpu) in enumerate(summary):
        f.write(f"{i}\t\"{p}\"\t{rps:.0f}\t{cpu:.1f}\n")
print(open(os.path.join(out, "report.md")).read())
