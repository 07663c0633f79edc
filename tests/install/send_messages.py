#!/usr/bin/env python3
"""Plays the web server: starts the probe, sends it the request messages
from another process, each with a descriptor, and compares what it prints."""
import array
import os
import pwd
import socket
import subprocess
import sys
import time

CASES = [
    (b"index.cgi", "index.cgi||(null)|(no table)"),
    (b"/a.cgi\0GET:1\0x=1&y=2", "/a.cgi|GET|x=1&y=2|x=1,y=2"),
    (b"/a.cgi\0&&POST:12\0name=%41", "/a.cgi|POST|name=%41|name=A"),
    (b"/a.cgi\0x=1&y=2", "/a.cgi|(null)|x=1&y=2|x=1,y=2"),
    (b"/a.cgi\0GET:0\0x=1", "/a.cgi|(null)|GET|GET=(null)"),
    (b"/a.cgi\0GET:5abc\0x=1", "/a.cgi|GET|x=1|x=1"),
    (b"/a.cgi\0" b"7up\0x=1", "/a.cgi|7up|x=1|x=1"),
    (b"/a.cgi\0PUT:3\0x=1", "/a.cgi|(null)|PUT:3|PUT:3=(null)"),
    (b"/a.cgi\0GET:1\0x=1&&junk", "/a.cgi|GET|x=1|x=1"),
    (b"/a.cgi\0GET:1\0&x=1", "/a.cgi|GET||(no table)"),
    (b"/a.cgi\0GET:1", "/a.cgi|GET||(no table)"),
]


def main():
    probe, rundir = sys.argv[1], sys.argv[2]
    env = dict(os.environ, LUMHTTP_RUNDIR=rundir, LUMHTTP_WEB_USER=pwd.getpwuid(os.getuid()).pw_name)
    proc = subprocess.Popen([probe, str(len(CASES))], env=env, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready", "the probe did not start"
    path = os.path.join(rundir, "probe", "http")
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    for message, _ in CASES:
        a, b = socket.socketpair()
        rights = array.array("i", [a.fileno()]).tobytes()
        sender.sendmsg([message], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, rights)], 0, path)
        a.close()
        b.close()
    failures = 0
    for message, expected in CASES:
        got = proc.stdout.readline().rstrip("\n")
        if got != expected + "|fd=yes":
            print(f"{message!r}: got {got!r}, expected {expected!r}")
            failures += 1
    if proc.wait(timeout=10) != 0:
        print("the probe failed")
        failures += 1
    if os.path.exists(path):
        print("the socket file was left behind")
        failures += 1
    print(f"{len(CASES) - failures} of {len(CASES)} messages received as sent")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
