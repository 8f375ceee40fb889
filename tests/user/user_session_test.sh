#!/usr/bin/env bash
# The system as a user meets it: installed into a temporary prefix with the
# package's layout, started by an unprivileged user with an empty home (no
# data folder set) through the applications menu entry's Exec line, on a
# private X server with a tray host and a session bus.
#   user_session_test.sh BUILD_DIR
# Run as root (to become that user) in namespaces of its own (in_namespaces.sh).
set -u
build="$1"
if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1; then echo "needs root and the user nobody"; exit 77; fi
for tool in setpriv Xvfb trayer dbus-daemon xdotool; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done

work="$(mktemp -d)"
chmod 0755 "$work"
pids=()
passed=0 failed=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  pkill -KILL -u nobody 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # NAME CONDITION...
  local name="$1"; shift
  if "$@"; then echo "ok: $name"; passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}
wait_for() {  # SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$deadline" ] && return 1; sleep 0.2; done
}
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -i "${user_env[@]}" "$@"; }
# Starts a program as the user in the background; $last_pid is the program itself.
start_as_user() {  # OUTPUT PROGRAM ARGS...
  local out="$1"; shift
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i "${user_env[@]}" "$@" >"$out" 2>&1 &
  last_pid=$!
}
no_user_process() { ! pgrep -u nobody 'kova_agent|kova_server_dae|kova_server_pro' >/dev/null; }

# Installed as the package lays it out, into a prefix the user can read.
prefix="$work/usr"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
entry="$prefix/share/applications/kova_agent.desktop"
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
[ -x "$prefix/lib/kova/kova_agent" ] || { echo "no $prefix/lib/kova/kova_agent"; exit 1; }

home="$work/home"
run="$work/run"  # the user's sockets
mkdir -p "$home" "$run/xdg" && chown nobody:nogroup "$home" "$run" "$run/xdg" && chmod 0700 "$run/xdg"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -noreset -ac -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 xdpyinfo -display "$display" >/dev/null 2>&1 || { echo "Xvfb did not start"; exit 1; }
user_env=(HOME="$home" USER=nobody PATH="$build/fake_adb:/usr/bin:/bin" DISPLAY="$display" LANG=C.UTF-8 XDG_RUNTIME_DIR="$run/xdg"
          DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" KOVA_USBMUXD_SOCKET="$run/usbmuxd")
setpriv --reuid=nobody --regid=nogroup --clear-groups dbus-daemon --session --nofork --nopidfile \
  --address="unix:path=$run/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
start_as_user "$work/trayer.log" trayer --edge top --align right --widthtype request --height 28
pids+=($last_pid)
start_as_user "$work/mux.log" "$build/bin/kova_usbmux_sim" --socket "$run/usbmuxd" --device 7:USER-SERIAL
pids+=($last_pid)
wait_for 10 test -S "$run/usbmuxd" || { echo "no multiplexer"; cat "$work/mux.log"; exit 1; }

# ---- first start: everything works for the user
state="$home/.local/state/slatework"
# The Exec line exactly, as the desktop runs it (no field codes in it).
start_as_user "$work/agent.out" $exec_line
agent=$last_pid
daemon_pid() { pgrep -u nobody -x kova_server_dae; }
check "the daemon runs as the user" wait_for 30 daemon_pid
check "its log is in the user's state folder" wait_for 30 grep -q "listening for the agent on" "$state/kova_server_daemon-0.log"
check "the tray writes the user's own autostart entry" test -f "$home/.config/autostart/kova_agent.desktop"
as_user "$build/bin/kova_device_sim" --control-port 51112 --seconds 4 --accept-timeout 30 --json --quiet \
  >"$work/device.json" 2>&1
frames="$(sed -n 's/.*"frames":\([0-9]*\).*/\1/p' "$work/device.json" | head -n 1)"
check "a device session streams" test "${frames:-0}" -gt 0
check "the tray saw the device's displays" wait_for 10 grep -q "display_info_count: 1" "$state/kova_agent-0.log"
kill -TERM "$agent"
check "quitting leaves no process" wait_for 20 no_user_process
wait "$agent" 2>/dev/null

# ---- second start: the data folder cannot be written
chmod 0500 "$state"
start_as_user "$work/agent2.out" $exec_line
agent=$last_pid
check "the cause is shown" wait_for 60 grep -q "cannot write its data folder $state" "$work/agent2.out"
check "no lost connection is claimed" sh -c "! grep -q 'lost its connection' '$work/agent2.out'"
check "the daemon it started is ended" wait_for 20 sh -c '! pgrep -u nobody -x kova_server_dae'
kill -TERM "$agent" 2>/dev/null
check "the tray ends too" wait_for 20 no_user_process
wait "$agent" 2>/dev/null

[ "$failed" -gt 0 ] && { echo "--- agent output"; cat "$work/agent.out" "$work/agent2.out"; echo "--- device"; cat "$work/device.json"; }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
