#!/usr/bin/env bash
# Builds the Debian package of a build tree, checks one by extracting it into a scratch
# root and running the tarvex inside, runs lintian on it, or checks that the packaged
# tarvex is hardened.
# Usage: deb.sh build BUILD_DIR OUT_DIR
#        deb.sh verify OUT_DIR SOURCE_DIR [EMULATOR...]
#        deb.sh lintian OUT_DIR
#        deb.sh hardening OUT_DIR UNSTRIPPED_TARVEX C_START_FILE
set -uo pipefail

failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

mode=$1
case $mode in
build)
  build=$2 out=$3
  rm -rf "$out"
  mkdir -p "$out"
  exec cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out"
  ;;
verify)
  out=$2 src=$3
  shift 3
  emu=("$@")
  ;;
lintian)
  out=$2
  ;;
hardening)
  out=$2 unstripped=$3 start_file=$4
  ;;
*)
  echo "unknown command: $1" >&2
  exit 2
  ;;
esac

debs=("$out"/tarvex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one package in $out: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

if [[ $mode == lintian ]]; then
  # Every error and warning fails; info tags are shown. Overrides, each with its reason,
  # are in doc/lintian-overrides.
  tags=$(lintian --info --display-info --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges')
  [[ -z $tags ]] || printf '%s\n' "$tags"
  if grep -q '^[EW]: ' <<<"$tags"; then
    echo "FAIL: lintian errors or warnings for $deb" >&2
    exit 1
  fi
  echo "ok: lintian $deb"
  exit 0
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb" >&2; exit 1; }
bin=$root/usr/bin/tarvex
kind=$(file -b "$bin")

if [[ $mode == hardening ]]; then
  # Control-flow marks are x86's, and the linker gives them to the program only when every
  # object has them, the C library's start file included; Debian 12's has none. Where the
  # mark cannot be had, the program's own code must still begin its functions with the
  # landing instruction.
  skip=()
  if [[ $kind != *x86-64* ]]; then
    skip=(--nocfprotection)
  elif ! readelf -n "$start_file" | grep -q 'x86 feature: IBT, SHSTK'; then
    skip=(--nocfprotection)
    objdump -d --no-show-raw-insn --disassemble=main "$unstripped" | grep -A1 '<main>:' | grep -q endbr64 ||
      fail "main in $unstripped does not start with endbr64: built without -fcf-protection"
  fi
  hardening-check "${skip[@]}" "$bin" || fail "hardening-check ${skip[*]} $bin"
  ((failures == 0)) || exit 1
  echo "ok: hardened $bin"
  exit 0
fi

[[ $(field Package) == tarvex ]] || fail "Package: $(field Package)"
for f in Version Maintainer Description Section; do
  [[ -n $(field "$f") ]] || fail "control field $f is empty"
done

for f in usr/bin/tarvex usr/share/man/man1/tarvex.1.gz usr/share/bash-completion/completions/tarvex \
  usr/share/doc/tarvex/copyright usr/share/doc/tarvex/changelog.gz; do
  [[ -f $root/$f ]] || fail "missing /$f"
done

# The Maintainer is a name with an address.
[[ $(field Maintainer) =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]] || fail "Maintainer: $(field Maintainer)"

# The copyright file is doc/copyright, and its licence text is LICENSE's, word for word.
cmp -s "$root/usr/share/doc/tarvex/copyright" "$src/doc/copyright" || fail "packaged copyright differs from doc/copyright"
licence=$(awk '/^[^ ]/{body = ($0 == "License: Expat")} body && /^ /{sub(/^ /, ""); if ($0 == ".") $0 = ""; print}' \
  "$src/doc/copyright")
[[ -n $licence ]] && grep -qxF "License: Expat" "$src/doc/copyright" || fail "doc/copyright has no Expat licence text"
[[ $(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE") == "$licence" ]] ||
  fail "the licence text in doc/copyright is not LICENSE's"
grep -qxF "Copyright (c) $(sed -n 's/^Copyright: //p' "$src/doc/copyright")" "$src/LICENSE" ||
  fail "LICENSE and doc/copyright name different copyright holders"

# The changelog is CHANGELOG.md in Debian form: every release, newest first, the newest
# being the package's version.
changes=$root/usr/share/doc/tarvex/changelog
gzip -dc "$changes.gz" >"$changes" 2>/dev/null || fail "changelog.gz is not gzip"
[[ $(dpkg-parsechangelog -l "$changes" -S Version 2>/dev/null) == "$(field Version)" ]] ||
  fail "newest changelog entry is not version $(field Version)"
[[ $(dpkg-parsechangelog -l "$changes" --all -S Version 2>/dev/null | tr ', ' '\n\n' | grep . | tr '\n' ' ') == \
   "$(sed -n 's/^## \([^ ]*\) - .*/\1/p' "$src/CHANGELOG.md" | tr '\n' ' ')" ]] ||
  fail "changelog versions differ from CHANGELOG.md's"
[[ -x $bin ]] || fail "/usr/bin/tarvex is not executable"
page=$root/usr/share/man/man1/tarvex.1.gz
gzip -dc "$page" 2>/dev/null | cmp -s - "$src/doc/tarvex.1" || fail "packaged man page differs from doc/tarvex.1"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -E ascii -l "$page" 2>&1 >/dev/null) || fail "man cannot show $page"
  [[ -z $warnings ]] || fail "man warnings for the packaged page: $warnings"
fi

# The package architecture is the binary's.
arch=$(field Architecture)
case $kind in
*x86-64*) want=amd64 ;;
*"ARM, EABI5"*) want=armhf ;;
*) want="(unknown for: $kind)" ;;
esac
[[ $arch == "$want" ]] || fail "Architecture: $arch, binary is $kind"
[[ $kind == *", stripped"* ]] || fail "binary is not stripped: $kind"

# Every shared library the binary needs comes from a declared dependency.
depends=$(field Depends)
dep_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
while read -r soname; do
  case $soname in
  libssl.so.3 | libcrypto.so.3) pkg=libssl3 ;;
  libsqlite3.so.0) pkg=libsqlite3-0 ;;
  libzstd.so.1) pkg=libzstd1 ;;
  libstdc++.so.6) pkg=libstdc++6 ;;
  libgcc_s.so.1) pkg=libgcc-s1 ;;
  libc.so.6 | libm.so.6) pkg=libc6 ;;
  *) pkg='' ;;
  esac
  [[ -z $pkg ]] || grep -qxF "$pkg" <<<"$dep_names" || fail "needs $soname but Depends is: $depends"
done < <(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')

# The installed program runs and reports the package's version.
got=$("${emu[@]}" "$bin" --version)
rc=$?
[[ $rc == 0 ]] || fail "tarvex --version exits $rc"
[[ $got == *"tarvex Version $(field Version)."* ]] || fail "tarvex --version printed: $got"

((failures == 0)) || { echo "$failures failure(s) in $deb" >&2; exit 1; }
echo "ok: $deb ($(field Architecture), Depends: $depends)"
