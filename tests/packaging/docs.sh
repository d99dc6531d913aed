#!/usr/bin/env bash
# Checks the man page and the bash completion against the built tarvex.
# Usage: docs.sh CHECK SOURCE_DIR TARVEX [EMULATOR...]
#   CHECK is one of: renders, options, completion, exit-status.
set -uo pipefail

check=$1 src=$2 bin=$3
shift 3
emu=("$@")
man_page=$src/doc/tarvex.1
completion=$src/doc/tarvex

failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
finish() {
  ((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
  echo "ok: $check"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-docs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run_tarvex() { "${emu[@]}" "$bin" "$@"; }

# Plain ASCII rendering without bold, underline or overstrike, wide enough to keep
# entries on few lines.
render() { groff -man -Tascii -P-cbou -rLL=200n "$man_page" 2>/dev/null; }

# The lines of one section of the rendered page, without its heading.
section() { render | awk -v name="$1" '/^[A-Z]/ { on = ($0 == name); next } on'; }

# Options of the help text: the block between the usage line and the first empty line.
help_block() { run_tarvex --help | awk '/^tarvex /{on=1; next} on && /^$/ {exit} on'; }
help_options() { help_block | grep -oE '(^| )--?[a-z][a-z-]*' | tr -d ' ' | sort -u; }

# Options that the man page documents: the tags of the OPTIONS list ("-a, --action ...").
man_options() {
  section OPTIONS | awk '
    prev == "" && /^       -/ {
      s = $0; sub(/^ +/, "", s)
      while (match(s, /^--?[a-z][a-z-]*/)) {
        print substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1)
        if (substr(s, 1, 2) != ", ") break
        s = substr(s, 3)
      }
    }
    { prev = $0 }' | sort -u
}

# "--name ARG" for each help line of the form "-x | --name ARG", blanks and <> removed.
help_arguments() {
  help_block | awk '/^ +-[a-z] \| --[a-z]+ / {
      name = $3; $1 = $2 = $3 = ""; arg = $0; gsub(/[ <>]/, "", arg); print name " " arg }' |
    sort
}

# The same for the OPTIONS tags of the man page ("-a, --action {find|view|delete}").
man_arguments() {
  section OPTIONS | awk 'prev == "" && /^       -[a-z], --[a-z]+ / {
      name = $2; $1 = $2 = ""; arg = $0; gsub(/ /, "", arg); print name " " arg }
    { prev = $0 }' | sort
}

# What the completion offers for the words given; the last word is the one being completed.
complete_words() {
  bash -c '
    source "$0" || exit 1
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tarvex
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@" | sed '/^$/d' | sort
}

case $check in
renders)
  # groff warnings of every kind, then man's own run of the page as a user would see it.
  out=$(groff -man -ww -z "$man_page" 2>&1) || fail "groff exits non-zero"
  [[ -z $out ]] || fail "groff warnings: $out"
  if command -v man >/dev/null; then
    out=$(MANWIDTH=80 man --warnings -E ascii -l "$man_page" 2>&1 >/dev/null) || fail "man exits non-zero"
    [[ -z $out ]] || fail "man warnings: $out"
  fi
  for s in NAME SYNOPSIS DESCRIPTION OPTIONS "CONFIGURATION FILE" "EXIT STATUS" EXAMPLES; do
    render | grep -qx "$s" || fail "section missing: $s"
  done
  ;;

options)
  help=$(help_options)
  [[ $(wc -l <<<"$help") -ge 10 ]] || fail "too few options read from --help: $help"
  man=$(man_options)
  comp=$(complete_words tarvex -)
  # The long-only options added since the help text was fixed are in the man page and the
  # completion, not in --help (which stays as it always was); the option table's own test
  # checks them against the table.
  extra=$'--allow-plaintext\n--auth\n--cache\n--every\n--format\n--passwordeval\n--pipelining\n--tls-fingerprint\n--tls-trust-file\n--wait'
  both=$(printf '%s\n%s\n' "$help" "$extra" | sort -u)
  [[ $man == "$both" ]] || fail "man page OPTIONS differ from --help and the long-only options:
$(diff <(echo "$both") <(echo "$man"))"
  [[ $comp == "$both" ]] || fail "completion options differ from --help and the long-only options:
$(diff <(echo "$both") <(echo "$comp"))"

  # The arguments the man page shows are those of the help text, and the completion offers
  # exactly the listed values of an option such as {first | all}.
  help_args=$(help_arguments)
  man_args=$(man_arguments)
  [[ $(wc -l <<<"$help_args") -ge 8 ]] || fail "too few option arguments read from --help: $help_args"
  [[ $man_args == "$help_args" ]] || fail "man page option arguments differ from --help:
$(diff <(echo "$help_args") <(echo "$man_args"))"
  while read -r name arg; do
    [[ $arg == {*} ]] || continue
    values=$(tr -d '{}' <<<"$arg" | tr '|' '\n' | sort | paste -sd, -)
    offered=$(complete_words tarvex "$name" '' | paste -sd, -)
    [[ $offered == "$values" ]] || fail "completion of $name offers '$offered', --help lists '$values'"
  done <<<"$help_args"
  ;;

completion)
  mkdir -p "$scratch/cfg" && touch "$scratch/cfg/a.cfg" "$scratch/cfg/b c.cfg"
  # expect EXPECTED WORD...: EXPECTED is the sorted offer joined by commas; the last word
  # is the one being completed.
  expect() {
    local expected=$1 got
    shift
    got=$(complete_words "$@" | paste -sd, -)
    [[ $got == "$expected" ]] || fail "completing '$*': got '$got', expected '$expected'"
  }
  expect delete,find,view tarvex -a ''
  expect view tarvex --action v
  expect all,first tarvex -l h,u,p --range =
  expect all tarvex --range = a
  # A shell whose word breaks lack "=" passes the option and its value as one word.
  expect --range=all tarvex --range=a
  expect "$scratch/cfg/a.cfg,$scratch/cfg/b c.cfg" tarvex -c "$scratch/cfg/"
  expect "$scratch/cfg/a.cfg" tarvex --write "$scratch/cfg/a"
  expect '' tarvex -l ''
  expect '' tarvex -m ''
  expect --verbose,--version tarvex --ver
  expect oauthbearer tarvex --auth o
  expect off,on tarvex --pipelining o
  expect --format=summary tarvex --format=s
  expect '' tarvex --wait ''
  expect --every tarvex --ev
  expect --passwordeval,--pipelining tarvex --p
  expect --tls-fingerprint,--tls-trust-file tarvex --tls
  expect "$scratch/cfg/a.cfg" tarvex --tls-trust-file "$scratch/cfg/a"
  expect '' tarvex -- -
  expect '' tarvex abc
  ;;

exit-status)
  status=$(section "EXIT STATUS")
  # Every code 0..32 has an entry, in order.
  codes=$(awk '/^       [0-9]+ /{print $1}' <<<"$status" | paste -sd' ' -)
  [[ $codes == "$(seq -s' ' 0 32)" ]] || fail "EXIT STATUS entries: $codes"

  # The text of entry N: its first line and the indented lines that follow it.
  entry() {
    awk -v n="$1" '
      $1 == n && /^       [0-9]+ / { on = 1; sub(/^ +[0-9]+ +/, ""); print; next }
      on && /^              / { sub(/^ +/, ""); print; next }
      { on = 0 }' <<<"$status" | tr -s ' \n' '  ' | sed 's/ *$//'
  }
  norm() { tr -s ' \n' '  ' <<<"$1" | sed 's/^ *//; s/ *$//'; }

  printf 'a\nb\nc\n' >"$scratch/three.cfg"
  printf 'not an index\n' >"$scratch/foreign" && chmod 600 "$scratch/foreign"
  # code | text that completes the message ("-" for none) | arguments
  cases=(
    "2|-|--bogus"
    "4|u(117)|-u x -l h,u,p"
    "5|-|-l h,u,p,abc"
    "6|bad|-a bad -l h,u,p"
    "7|-|-v -l h,u,p"
    "8|-|-c $scratch/any.cfg -l h,u,p"
    "14|20x|-m 20x -l h,u,p"
    "16|bad|-r bad -l h,u,p"
    "18|$scratch/missing.cfg|-c $scratch/missing.cfg"
    "19|$scratch/no/dir.cfg|-l h,u,p -w $scratch/no/dir.cfg"
    "21|$scratch/three.cfg|-c $scratch/three.cfg"
    "22|-|"
    "24|-|-l h,u, --passwordeval false"
    "25|bad|--auth bad -l h,u,p"
    "26|bad|--pipelining bad -l h,u,p"
    "27|bad|--tls-fingerprint bad -l h,u,p"
    "28|$scratch/missing.pem|--tls-trust-file $scratch/missing.pem -l h,u,p"
    "29|0|--wait 0 -l h,u,p"
    "29|60|-v x --wait 60 -l h,u,p"
    "30|86401|--wait 60 --every 86401 -l h,u,p"
    "30|5|--every 5 -l h,u,p"
    "31|bad|--format bad -l h,u,p"
    "32|$scratch/foreign: it is not a tarvex index|--cache $scratch/foreign -l h,u,p"
  )
  for i in "${!cases[@]}"; do
    IFS='|' read -r code text args <<<"${cases[i]}"
    read -r -a argv <<<"$args"
    run_tarvex "${argv[@]}" >/dev/null 2>"$scratch/err"
    rc=$?
    [[ $rc == "$code" ]] || { fail "case $i ($args): exit status $rc, expected $code"; continue; }
    message=$(norm "$(sed '/^$/d' "$scratch/err")")
    want=$(entry "$code")
    if [[ $text == - ]]; then
      [[ $want == "$message"* ]] || fail "case $i: man page entry $code '$want' does not start with '$message'"
    else
      pre=$(norm "${message%%"$text"*}") post=$(norm "${message#*"$text"}")
      [[ $message == *"$text"* ]] || { fail "case $i: message '$message' lacks '$text'"; continue; }
      [[ $want == "$pre"* ]] || fail "case $i: man page entry $code '$want' does not start with '$pre'"
      [[ -z $post || $want == *"$post"* ]] || fail "case $i: man page entry $code '$want' lacks '$post'"
    fi
  done
  ;;

*)
  echo "unknown check: $check" >&2
  exit 2
  ;;
esac
finish
