#!/usr/bin/env bash
# Session-wide test peers: an X server (Xvfb) and a PulseAudio daemon with a null sink as the
# default output and a sine source as the default input.
#   session.sh start DIR [WxH]   starts them (the screen 1920x1080 unless given), prints the
#                                environment lines for the test run
#   session.sh stop DIR    stops them
# Peers bound to a port (nginx-rtmp, stunnel, TLS servers) are started by the tests themselves.
set -euo pipefail
action=$1
dir=$2
screen=${3:-1920x1080}

start() {
  local display
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=$n; break; }
  done
  Xvfb ":$display" -screen 0 "${screen}x24" -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done

  mkdir -p "$dir/pulse" "$dir/pulse-home"
  cat >"$dir/pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=vl_speakers sink_properties=device.description=Altavoces_de_prueba
load-module module-sine-source source_name=vl_mic frequency=440 rate=48000
set-default-sink vl_speakers
set-default-source vl_mic
PA
  HOME="$dir/pulse-home" XDG_RUNTIME_DIR="$dir/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --system=false -F "$dir/pulse/default.pa" >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  for _ in $(seq 100); do [ -S "$dir/pulse/native" ] && break; sleep 0.05; done

  echo "export DISPLAY=:$display"
  echo "export PULSE_SERVER=unix:$dir/pulse/native"
  echo "export VL_PEERS_DIR=$dir"
}

stop() {
  for name in pulse xvfb; do
    if [ -f "$dir/$name.pid" ]; then
      kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
    fi
  done
  sleep 0.2
  rm -rf "$dir"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: session.sh start|stop DIR" >&2; exit 2 ;;
esac
