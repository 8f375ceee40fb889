#!/usr/bin/env bash
# Screenshots of the tray application on a private desktop, in English and in
# Korean: the open tray menu with a tablet connected, the display submenu, the
# About window and the Update window with a sample offer.
#
#   tools/screenshots.sh OUTDIR [BIN_DIR]     (BIN_DIR defaults to build/bin)
#
# Runs its own Xvfb (two monitors), trayer, session bus, the daemon, the
# display helper, kova_usbmux_sim and kova_device_sim; needs no desktop.
# Writes OUTDIR/{en,ko}-{menu,displays,about,update}.png: the menu pictures
# are the 900x480 top-right corner of the screen, the windows 800x500 around
# the primary monitor's centre.
set -euo pipefail

out=${1:?usage: tools/screenshots.sh OUTDIR [BIN_DIR]}
bin=$(cd "${2:-build/bin}" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
for program in kova_agent kova_window_preview kova_server_daemon kova_server_proc kova_usbmux_sim kova_device_sim \
               kova_test_notify_server; do
  [ -x "$bin/$program" ] || { echo "screenshots: $bin/$program is missing (build it first)" >&2; exit 1; }
done
# Pids of processes whose program is the file $1 (process names this long
# are cut short in /proc's comm, so compare the executables).
pids_of() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$1" ] && { exe=${exe#/proc/}; echo "${exe%/exe}"; }
  done
  return 0
}
for name in kova_server_daemon kova_server_proc; do
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      */"$name") echo "screenshots: a $name already runs on this machine" >&2; exit 1 ;;
    esac
  done
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The tray started the daemon and its helper from $bin: end exactly those.
  for name in kova_server_daemon kova_server_proc; do
    for pid in $(pids_of "$bin/$name"); do kill "$pid" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Polls a condition for up to $1 seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 2560x1080x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 10 test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
wait_for 10 xdpyinfo >/dev/null 2>&1
xrandr --setmonitor '*main' 1920/480x1080/270+0+0 none >/dev/null
xrandr --setmonitor side 640/160x480/120+1920+0 none >/dev/null
# A plain grey desktop rather than Xvfb's black.
xsetroot -solid '#5a6f84' 2>/dev/null || true

dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus"
# The tray writes the user's autostart entry and settings: into the work folder.
export XDG_CONFIG_HOME="$work/config"
export KOVA_DATA_DIR="$work/data" KOVA_USBMUXD_SOCKET="$work/usbmuxd" KOVA_PLATFORM=x11 QT_QPA_PLATFORM=xcb
"$bin/kova_test_notify_server" --out "$work/notifications.jsonl" >"$work/notify.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q ready "$work/notify.log"
trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0xd8d8d8 \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --onlyvisible --class trayer >/dev/null 2>&1
"$bin/kova_usbmux_sim" --socket "$work/usbmuxd" --device 7:SHOT-SERIAL >"$work/mux.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/usbmuxd"

shoot_region() {  # FILE WxH+X+Y
  import -window root -crop "$2" +repage "$1"
}

shoot_language() {  # CODE LANGUAGE LANG
  local code=$1
  export LANGUAGE=$2 LANG=$3
  : >"$work/notifications.jsonl"
  "$bin/kova_device_sim" --control-port 51112 --name "Slatework Pad" --seconds 120 --accept-timeout 60 --quiet \
    >"$work/device-$code.log" 2>&1 &
  local device=$!
  pids+=($device)
  "$bin/kova_agent" >"$work/agent-$code.log" 2>&1 &
  local agent=$!
  pids+=($agent)
  # Connected: the tray raised its notification (the text differs by language).
  wait_for 60 grep -q "Slatework Pad" "$work/notifications.jsonl" || {
    echo "screenshots: the tablet never connected" >&2
    tail -n 20 "$work/agent-$code.log" "$work/device-$code.log" "$work/notifications.jsonl" "$work/mux.log" >&2
    exit 1
  }
  local geometry x y w h
  geometry=$(xdotool search --onlyvisible --class trayer | head -n1 | xargs xdotool getwindowgeometry --shell)
  eval "$geometry"
  x=$((X + WIDTH - 14)); y=$((Y + HEIGHT / 2))
  local corner=900x480+1660+0

  # The menu: a right click on the icon; the displays: Down to the display item, Right opens it.
  xdotool mousemove "$x" "$y" click 3
  wait_for 10 xdotool search --onlyvisible --class kova_agent >/dev/null
  xdotool mousemove 1700 400
  sleep 0.5  # the menu's first paint
  shoot_region "$out/$code-menu.png" "$corner"
  xdotool key Down Right
  sleep 0.5
  shoot_region "$out/$code-displays.png" "$corner"
  xdotool key Escape Escape

  # About: Up twice from the closed selection lands on the About item.
  xdotool mousemove "$x" "$y" click 3
  sleep 0.5
  xdotool key Up Up Return
  wait_for 10 xdotool search --onlyvisible --name "Slatework" >/dev/null
  sleep 0.5
  shoot_region "$out/$code-about.png" 800x500+560+290
  kill "$agent"
  wait "$agent" 2>/dev/null || true
  kill "$device" 2>/dev/null || true
  wait "$device" 2>/dev/null || true

  "$bin/kova_window_preview" update >"$work/preview-$code.log" 2>&1 &
  local preview=$!
  pids+=($preview)
  wait_for 10 xdotool search --onlyvisible --class kova_window_preview >/dev/null
  sleep 0.5
  shoot_region "$out/$code-update.png" 800x500+560+290
  kill "$preview"
  wait "$preview" 2>/dev/null || true
}

shoot_language en en_US en_US.UTF-8
shoot_language ko ko_KR ko_KR.UTF-8
ls "$out"/*.png
