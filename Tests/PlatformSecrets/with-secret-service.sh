#!/bin/sh
# Runs a test program in a secret-service session of its own, named to the program by
# TESSARAY_SECRET_SERVICE_TEST:
#   --keyring     (the default) a private D-Bus session bus with gnome-keyring-daemon, unlocked,
#                 whose keyrings live in a temporary home that is removed afterwards; the
#                 daemon's process id is in TESSARAY_SECRET_SERVICE_PID
#   --no-service  a private session bus on which nothing provides or can start the service
#   --no-bus      no session bus at all
# Exits 77 (skipped) when a program the session needs is missing, when the test program is not
# built, and under ThreadSanitizer: GLib's threads (libsecret's D-Bus worker) are not instrumented,
# so it would report their own locking as races.
set -eu
mode=keyring
case "${1:-}" in
--keyring | --no-service | --no-bus)
    mode=${1#--}
    shift
    ;;
esac

if [ "${TESSARAY_INSIDE_SECRET_SESSION:-}" = 1 ]; then
    # Inside the keyring session: the daemon belongs to this script, which stops it at the end.
    # The test waits for it to own its bus name.
    printf 'tessaray-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    trap 'kill -CONT "$daemon" 2>/dev/null || true; kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
    TESSARAY_SECRET_SERVICE_TEST=keyring TESSARAY_SECRET_SERVICE_PID=$daemon "$@"
    exit
fi

if [ -n "${TSAN_OPTIONS:-}" ]; then
    echo "skipped: not under ThreadSanitizer" >&2
    exit 77
fi
if [ ! -x "${1:-}" ]; then
    echo "skipped: ${1:-the test program} is not built" >&2
    exit 77
fi

needed=
case "$mode" in
keyring) needed="dbus-run-session gnome-keyring-daemon" ;;
no-service) needed="dbus-run-session" ;;
esac
for program in $needed; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "skipped: $program is not installed (scripts/install-deps installs it)" >&2
        exit 77
    fi
done

# GLib and GIO are built without frame pointers: the leak checker's fast unwinding stops at
# g_malloc0, and only a full unwind names the library a leak comes from.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/tessaray-secrets.XXXXXX")
status=0
case "$mode" in
keyring)
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
        TESSARAY_INSIDE_SECRET_SESSION=1 dbus-run-session -- "$0" "$@" || status=$?
    ;;
no-service)
    # A session bus that knows no service files, so that nothing is started on demand.
    cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    HOME="$home" XDG_RUNTIME_DIR="$home" TESSARAY_SECRET_SERVICE_TEST=no-service \
        dbus-run-session --config-file="$home/bus.conf" -- "$@" || status=$?
    ;;
no-bus)
    # Neither an address, nor a bus socket in the runtime folder, nor a display to start one on.
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home" \
        TESSARAY_SECRET_SERVICE_TEST=no-bus "$@" || status=$?
    ;;
esac
rm -rf "$home"
exit "$status"
