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

# A downloaded build carries com.apple.quarantine, and copies keep it (ditto copies extended
# attributes): Gatekeeper would then stop the programs and the audio server refuse the driver.
# Removes it from what was installed, saying so when there was any.
unquarantine() {
  local path=$1 attributes
  attributes=$(xattr -r -l "$path" 2>/dev/null || true)
  if grep -q 'com.apple.quarantine' <<<"$attributes"; then
    as_root_if_needed "$path" xattr -r -d com.apple.quarantine "$path"
    say "quarantine: removed com.apple.quarantine from $path"
  fi
}

# wait_for_driver <agent> <true|false> [seconds]: until `korvalen-mic-agent --probe` reports the
# driver loaded (true) or gone (false). A restarted audio server takes a moment to come back and
# load its plug-ins; the old process may still be listed while it ends, so only the probe says
# that the new one is there and what it loaded.
wait_for_driver() {
  local agent=$1 want=$2 seconds=${3:-${KORVALEN_AUDIO_SERVER_TIMEOUT:-30}}
  local deadline=$((SECONDS + seconds)) probe=
  if [ ! -x "$agent" ]; then
    say "audio server: $agent is not there to ask whether the driver is loaded; not waiting"
    return 0
  fi
  while :; do
    probe=$("$agent" --probe 2>/dev/null || true)
    if grep -q "\"driverLoaded\":$want" <<<"$probe"; then
      if [ "$want" = true ]; then
        say "audio server: KorvalenMic is loaded"
      else
        say "audio server: KorvalenMic is no longer loaded"
      fi
      return 0
    fi
    if [ $SECONDS -ge $deadline ]; then
      if [ "$want" = true ]; then
        die "the audio server has not loaded KorvalenMic ${seconds} s after its restart (last probe: ${probe:-no answer}). See: log show --last 5m --predicate 'process == \"coreaudiod\"'"
      else
        die "the audio server still has KorvalenMic ${seconds} s after its restart (last probe: ${probe:-no answer})"
      fi
    fi
    sleep 0.5
  done
}

# restart_audio_server <agent> <true|false>: restarts coreaudiod, then waits until the agent's
# probe sees the driver loaded (true) or gone (false).
# launchd's kickstart is the supported restart of a system daemon; where System Integrity
# Protection refuses it for coreaudiod (macOS 14.4 and later), ending the process makes launchd
# start it again, as Apple's plug-in documentation says.
restart_audio_server() {
  local agent=$1 want=$2
  if as_root launchctl kickstart -k system/com.apple.audio.coreaudiod 2>/dev/null; then
    say "audio server: restarted (launchctl kickstart -k system/com.apple.audio.coreaudiod)"
  elif as_root killall coreaudiod 2>/dev/null; then
    say "audio server: restarted (killall coreaudiod; launchd starts it again)"
  else
    say "audio server: could not restart coreaudiod; log out and in, or restart the Mac"
    return 0
  fi
  wait_for_driver "$agent" "$want"
}
