# Shared helpers for the station simulator's stand-in commands (bash). Not a command itself:
# a stand-in sources it first thing and then calls sim_begin, which finds the station root
# and appends the exec.log line:
#
#   . "$(dirname "$(readlink -f "$0")")/_simlib.sh"
#   sim_begin sc.exe "$@"
#
# Needs jq (Debian package "jq").

# The station root: NORBANTIS_SIM_ROOT, else the folder above this bin/ when it holds a
# station.env (a stand-in started by full path from ROOT/bin knows its station).
sim_find_root() {
  if [ -n "${NORBANTIS_SIM_ROOT:-}" ]; then
    printf '%s\n' "$NORBANTIS_SIM_ROOT"
    return 0
  fi
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." 2>/dev/null && pwd)" || return 1
  if [ -f "$here/station.env" ]; then
    printf '%s\n' "$here"
    return 0
  fi
  return 1
}

# sim_exec_log NAME ARG...: appends {"cmd","argv","env"} as one line to state/exec.log.
sim_exec_log() {
  local name="$1"
  shift
  local log="$SIM_ROOT/state/exec.log" line
  # jq 1.6 parses options among --args, so the arguments travel NUL-separated on stdin; the
  # trailing sentinel keeps a last empty argument from being dropped by split.
  if [ $# -eq 0 ]; then
    line="$(jq -cn --arg cmd "$name" '{cmd: $cmd, argv: [], env: env}')" || return 1
  else
    line="$({ printf '%s\0' "$@"; printf 'E'; } | jq -R -s -c --arg cmd "$name" '{cmd: $cmd, argv: split("\u0000")[:-1], env: env}')" || return 1
  fi
  mkdir -p "$SIM_ROOT/state"
  {
    flock 9
    printf '%s\n' "$line" >&9
  } 9>>"$log"
}

# sim_begin NAME ARG...: sets SIM_ROOT and SIM_STATE and logs the call; exits 1 when the
# station cannot be found or jq is missing, since a stand-in must not pretend to work.
sim_begin() {
  SIM_NAME="$1"
  if ! command -v jq >/dev/null 2>&1; then
    printf '%s (station simulator): jq is required (apt-get install jq)\n' "$SIM_NAME" >&2
    exit 1
  fi
  if ! SIM_ROOT="$(sim_find_root)"; then
    printf '%s (station simulator): NORBANTIS_SIM_ROOT is not set\n' "$SIM_NAME" >&2
    exit 1
  fi
  SIM_STATE="$SIM_ROOT/state"

  sim_exec_log "$@"
}

# sim_write_atomic FILE: writes stdin to FILE through a temporary file in the same folder.
sim_write_atomic() {
  local target="$1" tmp
  tmp="$(mktemp "$(dirname "$target")/.tmp.XXXXXX")" || return 1
  if cat >"$tmp" && mv -f "$tmp" "$target"; then
    return 0
  fi
  rm -f "$tmp"
  return 1
}

# sim_normal_path PATH: the absolute, lexically normalised path (no symlinks resolved, no
# trailing slash); the ACL records of icacls.exe and the ACL cmdlets are keyed by it.
sim_normal_path() {
  realpath -ms -- "$1"
}

# sim_service_sid NAME: the SID of the account "NT SERVICE\NAME" as Windows derives it:
# S-1-5-80 followed by the SHA-1 of the upper-cased name in UTF-16LE, read as five
# little-endian 32-bit numbers.
sim_service_sid() {
  local upper hash out c i
  upper="$(printf '%s' "$1" | tr '[:lower:]' '[:upper:]')"
  hash="$(printf '%s' "$upper" | iconv -f UTF-8 -t UTF-16LE | sha1sum | cut -c1-40)"
  out="S-1-5-80"
  for i in 0 8 16 24 32; do
    c="${hash:$i:8}"
    out+="-$((16#${c:6:2}${c:4:2}${c:2:2}${c:0:2}))"
  done
  printf '%s\n' "$out"
}

# sim_service_dir NAME: the folder of a registered service; names compare ignoring case,
# as the service manager's do. Returns 1 when no such service exists.
sim_service_dir() {
  local want dir base
  want="$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')"
  [ -n "$want" ] || return 1
  for dir in "$SIM_STATE"/services/*/; do
    [ -d "$dir" ] || continue
    base="$(basename "$dir")"
    if [ "$(printf '%s' "$base" | tr '[:upper:]' '[:lower:]')" = "$want" ]; then
      printf '%s\n' "${dir%/}"
      return 0
    fi
  done
  return 1
}

# sim_pid_alive DIR: whether the process recorded in DIR/pid (with its start time in
# DIR/pid-start) still runs; a zombie or a reused pid counts as gone.
sim_pid_alive() {
  local dir="$1" pid start stat rest
  [ -f "$dir/pid" ] || return 1
  pid="$(cat "$dir/pid" 2>/dev/null)"
  [ -n "$pid" ] || return 1
  stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
  rest="${stat##*) }"
  set -- $rest
  [ "$1" != "Z" ] || return 1
  start="$(cat "$dir/pid-start" 2>/dev/null)"
  [ -z "$start" ] || [ "${20}" = "$start" ]
}
