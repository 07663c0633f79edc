#!/bin/bash
# Builds ngx_http_lumhttp_module.so with nginx's own build system, from the
# tree Debian's nginx-dev ships (its configure script, headers and the
# configure flags of Debian's nginx, --with-compat among them), so that the
# module's signature is the one /usr/sbin/nginx checks.  Everything it
# writes stays in WORK; the nginx-dev tree is only read.
#
# build-module.sh NGINX_SRC MODULE_DIR WORK OUTPUT MESSAGE_LIB HANDOFF_LIB INCLUDE_DIRS RPATH
#   MESSAGE_LIB   the builder's static archive (liblumhttp-message-c.a)
#   HANDOFF_LIB   libhandoff's shared object
#   INCLUDE_DIRS  space-separated: where handoff.h and protocol/message_c.h are
#   RPATH         where libhandoff is installed
set -euo pipefail

src=$1 module_dir=$2 incs=$7 rpath=$8
# Meson passes some paths relative to the build folder; the build runs
# elsewhere.
work=$(realpath -m "$3") output=$(realpath -m "$4")
message_lib=$(realpath "$5") handoff_lib=$(realpath "$6")

mkdir -p "$work/tree"
# configure and the Makefile it writes use paths relative to the tree
# (auto/, src/) and write a Makefile into it: a tree of links in WORK.
for f in auto configure src; do
    ln -sfn "$src/$f" "$work/tree/$f"
done

# NGX_CONF_FLAGS=( ... ): Debian's configure arguments.
# shellcheck disable=SC1091
source "$src/conf_flags"

# The compiler and linker flags of Debian's packages, as its module
# packages get them; position-independent like nginx's own build.
buildflags() { dpkg-buildflags --get "$1" 2>/dev/null || true; }
cc_opt="$(buildflags CFLAGS) $(buildflags CPPFLAGS) -fPIC"
ld_opt="$(buildflags LDFLAGS) -fPIC"

# The builder is C++: the C++ runtime comes along.  --gc-sections drops
# the archive's parser, so neither GLib nor anything else of the library's
# is needed at load time; --exclude-libs keeps the archive's symbols (the
# C++ templates among them) out of the module's exports.
libs="$message_lib -lstdc++ $handoff_lib -Wl,--gc-sections -Wl,--exclude-libs,ALL -Wl,-rpath,$rpath"

args=("${NGX_CONF_FLAGS[@]}"
      "--with-cc-opt=$cc_opt"
      "--with-ld-opt=$ld_opt"
      "--add-dynamic-module=$module_dir"
      "--builddir=$work/objs")

# configure takes a while: it runs again only when what it is given changes.
want=$(printf '%s\n' "$src" "${args[@]}" "$libs" "$incs"; cat "$module_dir/config")
if [ ! -f "$work/objs/Makefile" ] || [ "$(cat "$work/configure.args" 2>/dev/null)" != "$want" ]; then
    rm -f "$work/configure.args"
    if ! (cd "$work/tree" && LUMHTTP_NGX_INCS="$incs" LUMHTTP_NGX_LIBS="$libs" \
            ./configure "${args[@]}") > "$work/configure.log" 2>&1; then
        echo "nginx configure failed; the end of $work/configure.log:" >&2
        tail -n 30 "$work/configure.log" >&2
        exit 1
    fi
    printf '%s' "$want" > "$work/configure.args"
fi

# nginx's Makefile knows nothing of the archive or the module's headers
# outside its tree: the module is compiled and linked afresh each time
# Meson finds an input changed.
rm -f "$work/objs/ngx_http_lumhttp_module.so" "$work"/objs/addon/*/ngx_http_lumhttp_module.o
if ! make -C "$work/tree" -f "$work/objs/Makefile" modules > "$work/make.log" 2>&1; then
    echo "building the nginx module failed:" >&2
    cat "$work/make.log" >&2
    exit 1
fi
cp "$work/objs/ngx_http_lumhttp_module.so" "$output"
