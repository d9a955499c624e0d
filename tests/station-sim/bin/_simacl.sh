#!/usr/bin/env bash
# Access rules of an enforcing station made real: turns the Windows picture (the ACL records in
# state/acl and the protection mark of the platform layer) into POSIX access lists on the
# files, so that a service running under its own account is refused what Windows refuses it.
#
#   _simacl.sh PATH        applies the rules of PATH and of everything below it
#
# icacls.exe calls this after it recorded a grant, Set-Acl after it wrote a list; it does
# nothing on a station that only records (no state/access-enforced). See the README, "Accounts
# and enforced access rules". Needs setfacl, getfacl and getfattr (Debian packages acl, attr).
set -u
self=$0; [[ -L $self ]] && self=$(readlink -f "$self"); [[ $self == */* ]] || self=./$self
. "${self%/*}/_simlib.sh"
sim_find_root || { echo "_simacl.sh (station simulator): NORBANTIS_SIM_ROOT is not set" >&2; exit 1; }
SIM_STATE="$SIM_ROOT/state"
[ -f "$SIM_STATE/access-enforced" ] || exit 0
[ $# -eq 1 ] || { echo "usage: _simacl.sh PATH" >&2; exit 2; }

# A run walks every path below the one it was given, and on this kind of machine each process
# costs more than the work it does: the helpers below answer in REPLY instead of through $(...),
# the records are read by one jq run, and each account's qualifier is looked up once.

# posix_rights RIGHTS: sets REPLY to icacls' letters (or the SDDL text the records keep) as rwx,
# or to "" for rights without a counterpart.
posix_rights() {
  case "${1^^}" in
    F | M | FA | GA | 0X1F01FF | 0X1301BF) REPLY=rwx ;;
    RX | 0X1200A9 | GRGX | GXGR) REPLY=r-x ;;
    R | FR | GR | 0X120089) REPLY=r-- ;;
    W | FW | GW) REPLY=-w- ;;
    *) REPLY= ;;
  esac
}

# or_rights A B: sets REPLY to the union of two rwx texts.
or_rights() {
  local a=$1 b=$2 i c
  REPLY=
  for i in 0 1 2; do
    c=${a:i:1}
    if [ -n "$c" ] && [ "$c" != - ]; then REPLY+=$c; continue; fi
    c=${b:i:1}
    if [ -n "$c" ] && [ "$c" != - ]; then REPLY+=$c; else REPLY+=-; fi
  done
}

# perm_of DIGIT: sets REPLY to one octal digit of a mode as rwx.
perm_of() {
  local d=$1
  REPLY=
  ((d & 4)) && REPLY+=r || REPLY+=-
  ((d & 2)) && REPLY+=w || REPLY+=-
  ((d & 1)) && REPLY+=x || REPLY+=-
}

# qualifier SID: sets REPLY to sim_posix_qualifier's answer for SID; returns 1 where that has
# none. Asked once a run for each SID.
declare -A qualifier_of=()
qualifier() {
  [ -n "$1" ] || return 1
  if [ -z "${qualifier_of[$1]+set}" ]; then
    qualifier_of[$1]=$(sim_posix_qualifier "$1") || qualifier_of[$1]=
  fi
  REPLY=${qualifier_of[$1]}
  [ -n "$REPLY" ]
}

# load_records TARGET: reads the records of TARGET and of everything below it in one jq run:
# record_protected[PATH] is set for a protected list, record_entries[PATH] holds the explicit
# allow entries as lines "IDENTITY<tab>RIGHTS<tab>INHERITANCE". A path that jq's tab-separated
# output would escape (a backslash, tab or line end in it) is left to record_of_path, and so is
# every path when a record cannot be read.
records_loaded=0
declare -A record_protected=() record_entries=()
load_records() {
  local -a files=("$SIM_STATE"/acl/*.json)
  local out kind path a b c
  records_loaded=1
  [ -e "${files[0]}" ] || return 0
  out=$(jq -r --arg t "$1" '
      select((.path | type) == "string")
      | select(.path == $t or (.path | startswith($t + "/")))
      | select(.path | test("[\\\\\t\n\r]") | not)
      | .path as $p
      | (["P", $p, (.protected | tostring)] | @tsv),
        ((.entries // [])[] | select(.type == "Allow") | ["E", $p, .identity, .rights, .inheritance] | @tsv)
    ' "${files[@]}" 2>/dev/null) || { records_loaded=0; return 0; }
  while IFS=$'\t' read -r kind path a b c; do
    case $kind in
      P) [ "$a" = true ] && record_protected[$path]=1 ;;
      E) record_entries[$path]+="$a"$'\t'"$b"$'\t'"$c"$'\n' ;;
    esac
  done <<<"$out"
}

# scan_tree TARGET: reads the mode and the protection mark of TARGET and of everything below it
# in one find and one getfattr run (mode_of[PATH], marked[PATH]). Nothing a run does changes a
# path's mode before the run reads it. getfattr quotes what is not printable ASCII in the names
# it prints, so a path with such characters, a backslash or "=" is read on its own (plain_path).
declare -A mode_of=() marked=()
scan_tree() {
  local mode path line file=
  while IFS=' ' read -r -d '' mode path; do mode_of[$path]=$mode; done < <(find "$1" -printf '%m %p\0' 2>/dev/null)
  while IFS= read -r line; do
    case $line in
      '# file: '*) file=${line#'# file: '} ;;
      user.norbantis.protected=\"?*\") [ -n "$file" ] && marked[$file]=1 ;;
    esac
  done < <(getfattr -R -P --absolute-names -n user.norbantis.protected -- "$1" 2>/dev/null)
}

# plain_path PATH: whether PATH holds only printable ASCII without a backslash or "=".
plain_path() {
  local LC_ALL=C
  [[ $1 != *[!\ -~]* && $1 != *[\\=]* ]]
}

# record_of_path PATH: what load_records reads, for one path, from its own record file.
record_of_path() {
  local record hash
  hash=$(printf '%s' "$1" | sha256sum)
  record="$SIM_STATE/acl/${hash:0:64}.json"
  [ -f "$record" ] || return 0
  [ "$(jq -r '.protected' "$record")" = true ] && RECORD_PROTECTED=1
  RECORD_LINES=$(jq -r '.entries[] | select(.type == "Allow") | [.identity, .rights, .inheritance] | @tsv' "$record")
}

# explicit_entries PATH: sets EXPLICIT to the recorded explicit allow entries of PATH (a path
# with every link resolved) as lines "QUALIFIER RIGHTS INHERITANCE" (QUALIFIER as in
# sim_posix_qualifier) and RECORD_PROTECTED.
explicit_entries() {
  local identity rights inheritance
  RECORD_PROTECTED=0
  RECORD_LINES=
  EXPLICIT=""
  if ((records_loaded)) && [[ $1 != *[$'\\\t\n\r']* ]]; then
    [ -n "${record_protected[$1]+set}" ] && RECORD_PROTECTED=1
    RECORD_LINES=${record_entries[$1]-}
  else
    record_of_path "$1"
  fi
  while IFS=$'\t' read -r identity rights inheritance; do
    qualifier "$identity" || continue
    local qualifier=$REPLY
    posix_rights "$rights"
    [ -n "$REPLY" ] || continue
    EXPLICIT+="$qualifier $REPLY ${inheritance:--}"$'\n'
  done <<<"$RECORD_LINES"
}

# apply PATH PARENT_DEFAULT: PARENT_DEFAULT is the folder's default list ("none" when it has
# none) as lines "QUALIFIER RIGHTS".
apply() {
  local path=$1 inherited=$2 protected=0 folder=0 owner line qualifier perm flags
  [ -L "$path" ] && return 0
  [ -d "$path" ] && folder=1
  local explicit
  explicit_entries "$path"
  explicit=$EXPLICIT
  protected=$RECORD_PROTECTED
  local mode
  if [ -n "${mode_of[$path]+set}" ] && plain_path "$path"; then
    mode=${mode_of[$path]}
    [ -n "${marked[$path]+set}" ] && protected=1
  else
    mode=$(stat -c '%a' -- "$path")
    [ -n "$(getfattr --only-values -n user.norbantis.protected -- "$path" 2>/dev/null)" ] && protected=1
  fi
  ((protected)) && inherited=none-protected

  # The owner, group and other entries: a rule that is the Windows one (protected, or
  # inherited from a folder with rules) gives the owner (root: the administrators) what it
  # had and nobody else anything unless an entry says so; a path in a plain folder keeps its
  # mode.
  local user_perm group_perm other_perm
  mode=${mode: -3}
  perm_of "${mode:0:1}"; user_perm=$REPLY
  if [ "$inherited" = none ]; then
    perm_of "${mode:1:1}"; group_perm=$REPLY
    perm_of "${mode:2:1}"; other_perm=$REPLY
  else
    group_perm=---
    other_perm=---
  fi
  # A data file has no use for execute rights; a program keeps them where its owner has them.
  local strip_x=0
  ((folder)) || [ "${user_perm:2:1}" = x ] || strip_x=1

  declare -A named=() default_named=()
  local default_other=---
  local has_default=0
  if [ "$inherited" != none ] && [ "$inherited" != none-protected ]; then
    while read -r qualifier perm; do
      [ -n "$qualifier" ] || continue
      if [ "$qualifier" = o: ]; then
        or_rights "$other_perm" "$perm"; other_perm=$REPLY
        ((folder)) && { or_rights "$default_other" "$perm"; default_other=$REPLY; }
      else
        or_rights "${named[$qualifier]:----}" "$perm"; named[$qualifier]=$REPLY
        ((folder)) && { or_rights "${default_named[$qualifier]:----}" "$perm"; default_named[$qualifier]=$REPLY; }
      fi
    done <<<"$inherited"
    has_default=1
  fi
  ((protected)) && has_default=1
  while read -r qualifier perm flags; do
    [ -n "$qualifier" ] || continue
    # An inherit-only entry gives the folder itself nothing.
    if [[ $flags != *IO* ]]; then
      if [ "$qualifier" = o: ]; then or_rights "$other_perm" "$perm"; other_perm=$REPLY
      else or_rights "${named[$qualifier]:----}" "$perm"; named[$qualifier]=$REPLY; fi
    fi
    if ((folder)) && [[ $flags == *OI* || $flags == *CI* ]]; then
      has_default=1
      if [ "$qualifier" = o: ]; then or_rights "$default_other" "$perm"; default_other=$REPLY
      else or_rights "${default_named[$qualifier]:----}" "$perm"; default_named[$qualifier]=$REPLY; fi
    fi
  done <<<"$explicit"

  local spec mask=$group_perm key p
  ((strip_x)) && other_perm="${other_perm:0:2}-"
  # Every account passes through a folder it may not open, as Windows' "bypass traverse
  # checking" lets it.
  ((folder)) && [ "$inherited" != none ] && { or_rights "$other_perm" --x; other_perm=$REPLY; }
  spec="u::$user_perm,g::$group_perm,o::$other_perm"
  for key in "${!named[@]}"; do
    p=${named[$key]}
    ((strip_x)) && p="${p:0:2}-"
    spec+=",${key}${p}"
    or_rights "$mask" "$p"; mask=$REPLY
  done
  ((${#named[@]})) && spec+=",m::$mask"
  setfacl --set "$spec" -- "$path" || return 1

  local below=none
  if ((folder)); then
    if ((has_default)); then
      local dspec="u::rwx,g::---,o::$default_other" dmask=--- lines="o: $default_other"
      for key in "${!default_named[@]}"; do
        dspec+=",${key}${default_named[$key]}"
        or_rights "$dmask" "${default_named[$key]}"; dmask=$REPLY
        lines+=$'\n'"$key ${default_named[$key]}"
      done
      ((${#default_named[@]})) && dspec+=",m::$dmask"
      setfacl -d --set "$dspec" -- "$path" || return 1
      below=$lines
    else
      setfacl -k -- "$path" || return 1
    fi
    local child
    for child in "$path"/* "$path"/.[!.]* "$path"/..?*; do
      [ -e "$child" ] || [ -L "$child" ] || continue
      apply "$child" "$below" || return 1
    done
  fi
  return 0
}

# parent_default DIR: the default list of DIR as "QUALIFIER RIGHTS" lines, or "none".
parent_default() {
  local out line tag name perm lines="" any=0
  out=$(getfacl -d -c -E -n -- "$1" 2>/dev/null) || { echo none; return; }
  while IFS=: read -r tag name perm; do
    [ -n "$tag" ] || continue
    any=1
    case $tag in
      other) lines+="o: $perm"$'\n' ;;
      user) [ -n "$name" ] && lines+="u:$name: $perm"$'\n' ;;
      group) [ -n "$name" ] && lines+="g:$name: $perm"$'\n' ;;
    esac
  done <<<"$out"
  if ((any)); then printf '%s' "$lines"; else echo none; fi
}

target=$(sim_normal_path "$1")
[ -e "$target" ] || { echo "_simacl.sh: $target does not exist" >&2; exit 2; }
parent=${target%/*}
load_records "$target"
scan_tree "$target"
apply "$target" "$(parent_default "${parent:-/}")"
