#!/bin/sh
# Installs into a scratch folder and builds the example the way users build
# their own application: cc and the installed pkg-config file, nothing else.
# Then the example built that way must serve every page.
set -eu
build=$1
source_root=$2
page_test=$3
stage=$(mktemp -d "$build/install-check.XXXXXX")
trap 'rm -rf "$stage"' EXIT

meson install -C "$build" --no-rebuild --quiet --destdir "$stage" >/dev/null
pcdir=$(dirname "$(find "$stage" -name lumhttp.pc | head -n 1)")
libdir=$(dirname "$(find "$stage" -name 'liblumhttp.so.1' | head -n 1)")
for f in lumhttp.h handoff.h lumpackage.h; do
    [ -n "$(find "$stage" -name "$f")" ] || { echo "not installed: $f"; exit 1; }
done

# The staged files still name the real prefix: point them at the stage.
for pc in "$pcdir"/*.pc; do
    sed -i "s|^prefix=|prefix=$stage|" "$pc"
done
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs lumhttp)
cc -std=c11 -Wall -Wextra -Werror -o "$stage/example" "$source_root/examples/example.c" $flags
LD_LIBRARY_PATH="$libdir" ldd "$stage/example" | grep -q "$libdir/liblumhttp.so.1" \
    || { echo "the example does not load the installed library"; exit 1; }
LD_LIBRARY_PATH="$libdir" "$page_test" "$stage/example" "$source_root/examples/package.conf"

# The raw server socket, from another process, through the installed files.
cc -std=c11 -Wall -Wextra -Werror -o "$stage/intake-probe" "$source_root/tests/install/intake_probe.c" $flags
mkdir "$stage/run"
LD_LIBRARY_PATH="$libdir" python3 "$source_root/tests/install/send_messages.py" "$stage/intake-probe" "$stage/run"
