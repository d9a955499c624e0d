# Shared helpers for the station simulator's stand-in commands (bash). Not a command itself:
# a stand-in sources it first thing and then calls sim_begin, which finds the station root
# and appends the exec.log line:
#
#   self=$0; [[ -L $self ]] && self=$(readlink -f "$self"); [[ $self == */* ]] || self=./$self
#   . "${self%/*}/_simlib.sh"
#   sim_begin sc.exe "$@"
#
# Needs jq (Debian package "jq").

# A stand-in runs dozens of times in one script run, and every process it starts costs about
# as much as the rest of the stand-in, so the steps every call takes (finding the station,
# writing the exec.log line) run inside bash without starting a program other than flock.

# Sets SIM_ROOT to the station root: NORBANTIS_SIM_ROOT, else the folder above this bin/ when
# it holds a station.env (a stand-in started by full path from ROOT/bin knows its station).
sim_find_root() {
  if [ -n "${NORBANTIS_SIM_ROOT:-}" ]; then
    SIM_ROOT=$NORBANTIS_SIM_ROOT
    return 0
  fi
  local bin=${BASH_SOURCE[0]%/*}
  [ "$bin" != "${BASH_SOURCE[0]}" ] || bin=.
  [ -f "$bin/../station.env" ] || return 1
  SIM_ROOT=$(cd "$bin/.." 2>/dev/null && pwd) || return 1
}

# sim_json_string TEXT: sets REPLY to TEXT as a JSON string. Bytes are taken as they are
# (LC_ALL=C); a reader decoding the file as UTF-8 sees what jq -R would have written.
sim_json_string() {
  local LC_ALL=C s=$1 hex char code
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  if [[ $s == *[$'\x01'-$'\x1f']* ]]; then
    s=${s//$'\n'/\\n}
    s=${s//$'\r'/\\r}
    s=${s//$'\t'/\\t}
    for ((code = 1; code < 32; code++)); do
      [[ $s == *[$'\x01'-$'\x1f']* ]] || break
      printf -v hex '%02x' "$code"
      printf -v char "\\x$hex"
      s=${s//"$char"/\\u00$hex}
    done
  fi
  REPLY="\"$s\""
}

# sim_exec_log NAME ARG...: appends {"cmd","argv","env","cwd"} as one line to state/exec.log;
# env is the environment the stand-in was started with, cwd its working folder.
sim_exec_log() {
  local LC_ALL=C name=$1 log="$SIM_ROOT/state/exec.log" line arg entry sep=""
  shift
  sim_json_string "$name"
  line="{\"cmd\":$REPLY,\"argv\":["
  for arg in "$@"; do
    sim_json_string "$arg"
    line+="$sep$REPLY"
    sep=","
  done
  line+="],\"env\":{"
  sep=""
  local -a environment=()
  mapfile -d '' -t environment </proc/$$/environ
  for entry in "${environment[@]}"; do
    [[ $entry == ?*=* ]] || continue
    sim_json_string "${entry%%=*}"
    line+="$sep$REPLY:"
    sim_json_string "${entry#*=}"
    line+="$REPLY"
    sep=","
  done
  line+="}"
  # The folder it was started in: the env member cannot tell it (a PWD there is only what
  # the parent passed on). "cd -P ." asks the system for it without starting a process.
  local cwd
  if builtin cd -P . 2>/dev/null; then cwd=$PWD; else cwd=$(readlink /proc/$$/cwd); fi
  sim_json_string "$cwd"
  line+=",\"cwd\":$REPLY}"
  [ -d "$SIM_ROOT/state" ] || mkdir -p "$SIM_ROOT/state"
  {
    flock 9
    printf '%s\n' "$line" >&9
  } 9>>"$log"
}

# sim_begin NAME ARG...: sets SIM_ROOT and SIM_STATE and logs the call; exits 1 when the
# station cannot be found or jq is missing (sc.exe and icacls.exe need it), since a stand-in
# must not pretend to work.
sim_begin() {
  SIM_NAME="$1"
  if ! command -v jq >/dev/null 2>&1; then
    printf '%s (station simulator): jq is required (apt-get install jq)\n' "$SIM_NAME" >&2
    exit 1
  fi
  if ! sim_find_root; then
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

# sim_normal_path PATH: the absolute path with every symbolic link in it resolved (no
# trailing slash); the ACL records of icacls.exe and the ACL cmdlets are keyed by it. Windows
# follows junctions and symbolic links when it sets or reads the access list of a path, so a
# rule given through a link lands on the link's target.
sim_normal_path() {
  realpath -m -- "$1"
}

# sim_service_sid NAME: the SID of the account "NT SERVICE\NAME" as Windows derives it:
# S-1-5-80 followed by the SHA-1 of the upper-cased name in UTF-16LE, read as five
# little-endian 32-bit numbers.
sim_service_sid() {
  local upper hash out c i
  upper="${1^^}"
  hash="$(printf '%s' "$upper" | iconv -f UTF-8 -t UTF-16LE | sha1sum)"
  hash=${hash:0:40}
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
  want="${1,,}"
  [ -n "$want" ] || return 1
  for dir in "$SIM_STATE"/services/*/; do
    [ -d "$dir" ] || continue
    base="${dir%/}"
    base="${base##*/}"
    if [ "${base,,}" = "$want" ]; then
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

# sim_language: sets SIM_LANGUAGE to the station's display language (state/language: en-US
# or de-DE; a station without the file speaks en-US).
sim_language() {
  SIM_LANGUAGE=en-US
  [ -f "$SIM_STATE/language" ] && IFS=$' \r\n' read -r SIM_LANGUAGE <"$SIM_STATE/language"
  case $SIM_LANGUAGE in de-DE) ;; *) SIM_LANGUAGE=en-US ;; esac
}

# --- Accounts of an enforcing station (see the README, "Accounts and enforced access rules") ---
# The administrators and LocalSystem are root; LocalService and NetworkService are system
# users of the host; the SID of "NT SERVICE\NAME" is a system group, in the token of a service
# whose SID type is not "none". Users and groups are made on first use (they need root) and
# are shared by every station of the host, as the accounts are the same on every Windows.

# sim_enforced: whether the station enforces access rules (state/access-enforced).
sim_enforced() { [ -f "$SIM_STATE/access-enforced" ]; }

SIM_ACCOUNT_LOCK=${SIM_ACCOUNT_LOCK:-/tmp/.norbantis-sim-accounts.lock}

# sim_ensure_account user|group NAME: makes the system user (with a group of its name) or the
# system group when the host lacks it. Fails when it cannot.
sim_ensure_account() {
  local kind=$1 name=$2
  getent "$([ "$kind" = user ] && echo passwd || echo group)" "$name" >/dev/null && return 0
  {
    flock 7
    if [ "$kind" = user ]; then
      getent passwd "$name" >/dev/null ||
        useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$name" >/dev/null
    else
      getent group "$name" >/dev/null || groupadd --system "$name" >/dev/null
    fi
  } 7>>"$SIM_ACCOUNT_LOCK"
  getent "$([ "$kind" = user ] && echo passwd || echo group)" "$name" >/dev/null
}

# sim_account_user ACCOUNT: the host user of a service account ("" for LocalSystem, which is
# root); returns 1 for an account the simulator does not know.
sim_account_user() {
  case "${1,,}" in
    '' | localsystem | 'nt authority\localsystem' | 'nt authority\system') echo "" ;;
    'nt authority\localservice' | 'nt authority\local service') echo nb-localsvc ;;
    'nt authority\networkservice' | 'nt authority\network service') echo nb-netsvc ;;
    *) return 1 ;;
  esac
}

# sim_service_group NAME: the host group of "NT SERVICE\NAME": nbsvc- and the name in lower
# case (Windows compares service names without case), or a digest of it when it is long or
# holds other characters.
sim_service_group() {
  local lower=${1,,}
  if [[ $lower =~ ^[a-z0-9_-]{1,26}$ ]]; then
    printf 'nbsvc-%s\n' "$lower"
  else
    local hash
    hash=$(printf '%s' "$lower" | sha1sum)
    printf 'nbsvc-%s\n' "${hash:0:16}"
  fi
}

# sim_posix_qualifier SID: the POSIX access-list qualifier that stands for the SID ("u:NAME:",
# "g:NAME:" or "o:" for the groups every account is in); returns 1 for root's SIDs (root
# passes every check anyway) and for SIDs without a counterpart. Makes the account on first
# use.
sim_posix_qualifier() {
  local sid=${1^^} dir name group
  case "$sid" in
    S-1-5-19) sim_ensure_account user nb-localsvc && echo "u:nb-localsvc:" ;;
    S-1-5-20) sim_ensure_account user nb-netsvc && echo "u:nb-netsvc:" ;;
    S-1-1-0 | S-1-5-11 | S-1-5-32-545) echo "o:" ;;
    S-1-5-80-*)
      for dir in "$SIM_STATE"/services/*/; do
        [ -d "$dir" ] || continue
        name=${dir%/}
        name=${name##*/}
        if [ "$(sim_service_sid "$name")" = "$sid" ]; then
          group=$(sim_service_group "$name")
          sim_ensure_account group "$group" && echo "g:$group:" && return 0
        fi
      done
      return 1
      ;;
    *) return 1 ;;
  esac
}
