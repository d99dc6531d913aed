#!/usr/bin/env bash
# Builds the Debian package of a build tree, or checks one by extracting it into a scratch
# root and running the tarvex inside.
# Usage: deb.sh build BUILD_DIR OUT_DIR
#        deb.sh verify OUT_DIR SOURCE_DIR [EMULATOR...]
set -uo pipefail

failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

case $1 in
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
*)
  echo "unknown command: $1" >&2
  exit 2
  ;;
esac

debs=("$out"/tarvex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one package in $out: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

root=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb" >&2; exit 1; }
bin=$root/usr/bin/tarvex

[[ $(field Package) == tarvex ]] || fail "Package: $(field Package)"
for f in Version Maintainer Description Section; do
  [[ -n $(field "$f") ]] || fail "control field $f is empty"
done

for f in usr/bin/tarvex usr/share/man/man1/tarvex.1.gz usr/share/bash-completion/completions/tarvex \
  usr/share/doc/tarvex/copyright; do
  [[ -f $root/$f ]] || fail "missing /$f"
done
[[ -x $bin ]] || fail "/usr/bin/tarvex is not executable"
page=$root/usr/share/man/man1/tarvex.1.gz
gzip -dc "$page" 2>/dev/null | cmp -s - "$src/doc/tarvex.1" || fail "packaged man page differs from doc/tarvex.1"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -E ascii -l "$page" 2>&1 >/dev/null) || fail "man cannot show $page"
  [[ -z $warnings ]] || fail "man warnings for the packaged page: $warnings"
fi

# The package architecture is the binary's.
kind=$(file -b "$bin")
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
