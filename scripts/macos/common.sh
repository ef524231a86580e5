# shellcheck shell=bash
# Shared by install and uninstall (sourced, not run).

# shellcheck disable=SC2034  # used by the scripts that source this

HAL_DIR=/Library/Audio/Plug-Ins/HAL

say() { echo "korvalen: $*"; }
die() { echo "korvalen: $*" >&2; exit 1; }

require_macos() {
  [ "$(uname -s)" = Darwin ] || die "this script installs on macOS only"
}

# Commands on system folders run as root: directly when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Under a prefix the user may own (a Homebrew /usr/local), without sudo when it is writable.
as_root_if_needed() {
  local dir=$1; shift
  while [ ! -e "$dir" ]; do dir=$(dirname "$dir"); done
  if [ -w "$dir" ]; then "$@"; else as_root "$@"; fi
}

# What the audio server requires of a plug-in bundle: root owns everything, nobody else may write.
bundle_modes_ok() {
  local bundle=$1
  [ -z "$(find "$bundle" \( ! -user root -o ! -group wheel -o -perm -g+w -o -perm -o+w \) -print -quit)" ]
}

# launchd's kickstart is the supported restart of a system daemon; where System Integrity
# Protection refuses it for coreaudiod (macOS 14.4 and later), ending the process makes launchd
# start it again, as Apple's plug-in documentation says.
restart_audio_server() {
  if as_root launchctl kickstart -k system/com.apple.audio.coreaudiod 2>/dev/null; then
    say "audio server: restarted (launchctl kickstart -k system/com.apple.audio.coreaudiod)"
  elif as_root killall coreaudiod 2>/dev/null; then
    say "audio server: restarted (killall coreaudiod; launchd starts it again)"
  else
    say "audio server: could not restart coreaudiod; log out and in, or restart the Mac"
    return 0
  fi
  # Until the server answers again, clients would see no devices at all.
  local _
  for _ in $(seq 1 50); do
    pgrep -x coreaudiod >/dev/null && break
    sleep 0.1
  done
}
