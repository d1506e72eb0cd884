#!/usr/bin/env bash
# Builds the Debian package from the Release build tree (`cpack -G DEB`) and
# checks it: the exact file list; a dependency for the package of every
# shared library the binary needs (dpkg-shlibdeps' work, checked here
# through dpkg -S); and, unpacked, that the binary runs, reports its version
# and finds the extension installed beside it.
#   scripts/ci/package-deb.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target orvik-review-agent -j"${JOBS:-2}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package-deb: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
echo "package-deb: built $(basename "$deb")"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want="./usr/bin/orvik-review-agent
./usr/share/doc/orvik-review-agent/README.md
./usr/share/orvik-review-agent/agent/package-lock.json
./usr/share/orvik-review-agent/agent/package.json
./usr/share/orvik-review-agent/agent/pi
./usr/share/orvik-review-agent/extensions/pr-review.ts"
[ "$files" = "$want" ] || fail "file list differs:$(diff <(echo "$want") <(echo "$files"))"

depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "no Depends field"
# Package names in Depends, alternatives included, versions left out.
dep_names=" $(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | tr '\n' ' ') "
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin/orvik-review-agent
# Each library the binary links directly (NEEDED) comes from a package the
# Depends field names.
needed=" $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ') "
[ "$needed" != "  " ] || fail "no NEEDED entries in the binary"
while read -r lib path; do
  [[ "$needed" == *" $lib "* ]] || continue
  pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) ||
    true
  [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$pkg" ] || fail "no package owns $lib ($path)"
  # The package itself, or a virtual package it provides (libspdlog1.10
  # provides libspdlog1.10-fmt9).
  names=("${pkg%%:*}")
  provides=$(dpkg-query -W -f='${Provides}' "$pkg" 2>/dev/null || true)
  IFS=, read -ra more <<<"$provides"
  for p in "${more[@]}"; do names+=("$(awk '{print $1}' <<<"$p")"); done
  found=false
  for n in "${names[@]}"; do
    [ -n "$n" ] && [[ "$dep_names" == *" $n "* ]] && found=true
  done
  $found || fail "Depends names none of ${names[*]} for $lib: $depends"
done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')

pi_version=$(sed -n 's/.*"@mariozechner\/pi-coding-agent": *"\([^"]*\)".*/\1/p' agent/package.json)
version=$("$bin" --version)
[[ "$version" =~ ^orvik-review-agent\ [0-9][^\ ]*\ \(tested\ with\ Pi\ ${pi_version//./\\.}\)$ ]] ||
  fail "unexpected --version output: $version"

# Nothing configured: the unpacked binary names the extension installed with
# it (the run then fails at the first request, to a port nobody listens on).
mkdir -p "$work/home"
out=$(cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work/home" \
  SCM_BASE_URL=http://127.0.0.1:9 SCM_TOKEN=t \
  "$bin" --config "" --pr http://127.0.0.1:9/o/r/pulls/1 2>&1) && fail "the run should fail"
grep -Fq -- "--extension $work/root/usr/share/orvik-review-agent/extensions/pr-review.ts" <<<"$out" ||
  fail "the installed extension was not used:
$out"
echo "package-deb: OK ($depends)"
