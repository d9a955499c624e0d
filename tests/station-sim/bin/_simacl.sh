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

# posix_rights RIGHTS: icacls' letters (or the SDDL text the records keep) as rwx.
posix_rights() {
  case "${1^^}" in
    F | M | FA | GA | 0X1F01FF | 0X1301BF) echo rwx ;;
    RX | 0X1200A9 | GRGX | GXGR) echo r-x ;;
    R | FR | GR | 0X120089) echo r-- ;;
    W | FW | GW) echo -w- ;;
    *) echo "" ;;
  esac
}

# or_rights A B: the union of two rwx texts.
or_rights() {
  local a=$1 b=$2 out="" i
  for i in 0 1 2; do
    if [ "${a:$i:1}" != "-" ] && [ -n "${a:$i:1}" ]; then out+="${a:$i:1}"
    elif [ "${b:$i:1}" != "-" ] && [ -n "${b:$i:1}" ]; then out+="${b:$i:1}"
    else out+="-"; fi
  done
  printf '%s' "$out"
}

# explicit_entries PATH: sets EXPLICIT to the recorded explicit allow entries of PATH as lines
# "QUALIFIER RIGHTS INHERITANCE" (QUALIFIER as in sim_posix_qualifier) and RECORD_PROTECTED.
explicit_entries() {
  local record identity rights inheritance qualifier perm
  RECORD_PROTECTED=0
  EXPLICIT=""
  record="$SIM_STATE/acl/$(printf '%s' "$(sim_normal_path "$1")" | sha256sum | cut -c1-64).json"
  [ -f "$record" ] || return 0
  [ "$(jq -r '.protected' "$record")" = true ] && RECORD_PROTECTED=1
  while IFS=$'\t' read -r identity rights inheritance; do
    qualifier=$(sim_posix_qualifier "$identity") || continue
    perm=$(posix_rights "$rights")
    [ -n "$perm" ] || continue
    EXPLICIT+="$qualifier $perm ${inheritance:--}"$'\n'
  done < <(jq -r '.entries[] | select(.type == "Allow") | [.identity, .rights, .inheritance] | @tsv' "$record")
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
  [ -n "$(getfattr --only-values -n user.norbantis.protected -- "$path" 2>/dev/null)" ] && protected=1
  ((protected)) && inherited=none-protected

  # The owner, group and other entries: a rule that is the Windows one (protected, or
  # inherited from a folder with rules) gives the owner (root: the administrators) what it
  # had and nobody else anything unless an entry says so; a path in a plain folder keeps its
  # mode.
  local mode user_perm group_perm other_perm
  mode=$(stat -c '%a' -- "$path")
  mode=${mode: -3}
  perm_of() { local d=$1 p=""; ((d & 4)) && p+=r || p+=-; ((d & 2)) && p+=w || p+=-; ((d & 1)) && p+=x || p+=-; printf '%s' "$p"; }
  user_perm=$(perm_of "${mode:0:1}")
  if [ "$inherited" = none ]; then
    group_perm=$(perm_of "${mode:1:1}")
    other_perm=$(perm_of "${mode:2:1}")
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
        other_perm=$(or_rights "$other_perm" "$perm")
        ((folder)) && default_other=$(or_rights "$default_other" "$perm")
      else
        named[$qualifier]=$(or_rights "${named[$qualifier]:----}" "$perm")
        ((folder)) && default_named[$qualifier]=$(or_rights "${default_named[$qualifier]:----}" "$perm")
      fi
    done <<<"$inherited"
    has_default=1
  fi
  ((protected)) && has_default=1
  while read -r qualifier perm flags; do
    [ -n "$qualifier" ] || continue
    # An inherit-only entry gives the folder itself nothing.
    if [[ $flags != *IO* ]]; then
      if [ "$qualifier" = o: ]; then other_perm=$(or_rights "$other_perm" "$perm")
      else named[$qualifier]=$(or_rights "${named[$qualifier]:----}" "$perm"); fi
    fi
    if ((folder)) && [[ $flags == *OI* || $flags == *CI* ]]; then
      has_default=1
      if [ "$qualifier" = o: ]; then default_other=$(or_rights "$default_other" "$perm")
      else default_named[$qualifier]=$(or_rights "${default_named[$qualifier]:----}" "$perm"); fi
    fi
  done <<<"$explicit"

  local spec mask=$group_perm key p
  ((strip_x)) && other_perm="${other_perm:0:2}-"
  # Every account passes through a folder it may not open, as Windows' "bypass traverse
  # checking" lets it.
  ((folder)) && [ "$inherited" != none ] && other_perm=$(or_rights "$other_perm" --x)
  spec="u::$user_perm,g::$group_perm,o::$other_perm"
  for key in "${!named[@]}"; do
    p=${named[$key]}
    ((strip_x)) && p="${p:0:2}-"
    spec+=",${key}${p}"
    mask=$(or_rights "$mask" "$p")
  done
  ((${#named[@]})) && spec+=",m::$mask"
  setfacl --set "$spec" -- "$path" || return 1

  local below=none
  if ((folder)); then
    if ((has_default)); then
      local dspec="u::rwx,g::---,o::$default_other" dmask=--- lines="o: $default_other"
      for key in "${!default_named[@]}"; do
        dspec+=",${key}${default_named[$key]}"
        dmask=$(or_rights "$dmask" "${default_named[$key]}")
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
apply "$target" "$(parent_default "$(dirname "$target")")"
