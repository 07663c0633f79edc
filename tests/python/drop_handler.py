#!/usr/bin/python3
"""Drops the last reference to its handler inside the request callback,
then exits 0: the handler's release frees the callback's closure, which
must wait until the callback has returned."""

import sys

import gi

gi.require_version("LumHttp", "1.0")
from gi.repository import GLib, LumHttp  # noqa: E402

loop = GLib.MainLoop()
handler = None


def released():
    print("released after the callback", flush=True)
    loop.quit()
    return GLib.SOURCE_REMOVE


def on_request(path, method, query, params, out, user_data):
    global handler
    try:
        out.write_all(b"Content-Type: text/plain\n\nbye\n", None)
    finally:
        out.close(None)
    handler = None  # the last reference: the handler is released here
    # Runs after the deferred release of this closure, which is queued first.
    GLib.idle_add(released, priority=GLib.PRIORITY_LOW)


def main():
    global handler
    handler = LumHttp.Handler.new(on_request, None)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
