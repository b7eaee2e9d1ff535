#!/bin/sh
# The test's GNOME session: runs inside its dbus-run-session as the
# unprivileged user and tells the test, on stdout, the bus and each pid.
# Arguments: the Wayland display name, then mutter's --virtual-monitor sizes.
display=$1
shift
monitors=
for m in "$@"; do monitors="$monitors --virtual-monitor $m"; done
x11=--no-x11
[ "${PALOMIR_XWAYLAND:-}" = 1 ] && x11=
echo "bus $DBUS_SESSION_BUS_ADDRESS"
pipewire </dev/null &
echo "pipewire $!"
wireplumber </dev/null &
echo "wireplumber $!"
# shellcheck disable=SC2086
mutter --wayland --headless $x11 --wayland-display "$display" $monitors </dev/null &
echo "mutter $!"
wait
