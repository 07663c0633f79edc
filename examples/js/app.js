#!/usr/bin/gjs
// A small device application in JavaScript (gjs), serving its pages
// through liblumhttp.  Run it with its package.conf, and the typelib and
// the library where GObject introspection finds them:
//
//     LUM_PACKAGE_CONF=package.conf GI_TYPELIB_PATH=BUILD/src LD_LIBRARY_PATH=BUILD/src gjs app.js

imports.gi.versions.LumHttp = '1.0';
const {GLib, LumHttp} = imports.gi;

const PREFIX = '/js/';
const encoder = new TextEncoder();
const decoder = new TextDecoder();

function escape(text) {
    return text.replace(/[&<>"']/g, c => `&#${c.charCodeAt(0)};`);
}

function answer(path, params) {
    if (path === PREFIX) {
        return 'Content-Type: text/html; charset=utf-8\n\n' +
            '<!DOCTYPE html><html><body><h1>lumhttp from JavaScript</h1>' +
            '<p><a href="echo?name=gjs">Echo</a></p></body></html>\n';
    }
    if (path === `${PREFIX}echo`) {
        const name = params && params['name'] ? params['name'] : 'world';
        return `Content-Type: text/html; charset=utf-8\n\n<p id="hello">Hello, ${escape(name)}!</p>\n`;
    }
    if (path === `${PREFIX}fail`)
        throw new Error('this page fails on purpose');
    return 'Status: 404 Not Found\nContent-Type: text/plain\n\nNo such page.\n';
}

// path, method and query arrive as bytes (Uint8Array), params as an object
// of strings.  A parameter value that is not UTF-8 (?a=%FF) cannot become a
// JavaScript string: gjs 1.74 then fails before calling this function and
// the client gets an empty answer.  An exception is caught here, so that the
// response is still ended.
function onRequest(path, method, query, params, out) {
    let text;
    try {
        text = answer(decoder.decode(path), params);
    } catch (e) {
        logError(e);
        text = 'Status: 500 Internal Server Error\nContent-Type: text/plain\n\nInternal Server Error\n';
    }
    try {
        out.write_all(encoder.encode(text), null);
    } catch (e) {
        // The client has gone: nothing left to answer.
    } finally {
        try {
            out.close(null);
        } catch (e) {
            // Already gone.
        }
    }
}

let handler;
try {
    // Reads APPNAME and HTTPCGIPATHS from package.conf (LUM_PACKAGE_CONF).
    handler = LumHttp.Handler.new(onRequest);
} catch (e) {
    printerr(`cannot serve: ${e.message}`);
    imports.system.exit(1);
}
const loop = new GLib.MainLoop(null, false);
for (const signum of [2, 15]) // SIGINT, SIGTERM
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, () => loop.quit());
loop.run();
handler.stop(30000); // finish the responses in flight
