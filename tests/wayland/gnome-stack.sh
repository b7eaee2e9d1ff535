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
# mutter on its own (no GNOME shell) takes its keymap from localed on the
# system bus. A test that sets a layout gives mutter a private "system" bus
# on which the test itself answers as localed; mutter starts once it does.
if [ "${PALOMIR_LOCALED:-}" = 1 ]; then
  fifo="$XDG_RUNTIME_DIR/system-bus.fifo"
  mkfifo "$fifo"
  dbus-daemon --config-file="$PALOMIR_BUS_CONFIG" --nofork --print-address=3 3>"$fifo" </dev/null &
  echo "system-dbus $!"
  read -r system_bus <"$fifo"
  rm -f "$fifo"
  echo "system-bus $system_bus"
  read -r _go
  export DBUS_SYSTEM_BUS_ADDRESS="$system_bus"
fi
pipewire </dev/null &
echo "pipewire $!"
# WirePlumber gives up at once when PipeWire's socket is not there yet: the
# test sees the socket appear and says so on stdin.
read -r _pipewire_up
wireplumber </dev/null &
echo "wireplumber $!"
# shellcheck disable=SC2086
mutter --wayland --headless $x11 --wayland-display "$display" $monitors </dev/null &
mutter=$!
echo "mutter $mutter"
# stdin stays open for as long as the test wants the session: its end (the
# test done, or the test process gone however it went) ends the session.
while read -r _; do :; done
# mutter first, on its own, so that it takes its Xwayland down and removes
# the X display's lock and socket; then the rest.
kill -TERM "$mutter" 2>/dev/null
wait "$mutter"
kill -TERM 0
wait
