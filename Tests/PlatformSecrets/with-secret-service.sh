#!/bin/sh
# Runs a test program against a secret service of its own: a private D-Bus session bus with
# gnome-keyring-daemon, whose keyrings live in a temporary home that is removed afterwards.
# Exits 77 (skipped) when either program is missing.
set -eu
for program in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "skipped: $program is not installed (scripts/install-deps installs it)" >&2
        exit 77
    fi
done

if [ "${TESSARAY_INSIDE_SECRET_SESSION:-}" != 1 ]; then
    home=$(mktemp -d "${TMPDIR:-/tmp}/tessaray-secrets.XXXXXX")
    status=0
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
        TESSARAY_INSIDE_SECRET_SESSION=1 dbus-run-session -- "$0" "$@" || status=$?
    rm -rf "$home"
    exit "$status"
fi

# Inside the session: the keyring daemon belongs to this script, which stops it at the end. The
# test waits for it to own its bus name.
printf 'tessaray-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
TESSARAY_SECRET_SERVICE_TEST=1 "$@"
