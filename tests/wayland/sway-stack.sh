#!/bin/sh
# The test's sway session: runs inside its dbus-run-session as the
# unprivileged user and tells the test, on stdout, the bus and sway's pid.
# Argument: sway's config file.
echo "bus $DBUS_SESSION_BUS_ADDRESS"
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway --config "$1" </dev/null &
sway=$!
echo "sway $sway"
# stdin stays open for as long as the test wants the session: its end (the
# test done, or the test process gone however it went) ends the session.
while read -r _; do :; done
kill -TERM "$sway" 2>/dev/null
wait "$sway"
kill -TERM 0
wait
