#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its control fields, unpacks it
# into a clean root and runs the tools from there; lintian then finds no error
# and no warning beyond the overrides the package carries.
#   package_test.sh BUILD_DIR VERSION FORTIFIED
# FORTIFIED is 1 when the build checks libc's calls (an optimised build
# without sanitizers): lintian must then find them checked.
set -euo pipefail
build=$1 version=$2 fortified=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/zrv-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" || {
  cat "$work/cpack.log" >&2
  fail "cpack"
}
deb=$(find "$work/out" -maxdepth 1 -name 'zorvane-usb-tools_*.deb')
[ -n "$deb" ] || fail "no package made"
[ "$(dpkg-deb -f "$deb" Package)" = zorvane-usb-tools ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
# libssl3: pkgburner loads libcrypto at run time (found through vchip, which links it).
for library in libusb-0.1-4 liblua5.3-0 libc6 libstdc++6 libssl3; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
# Each package once.
duplicates=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | sort | uniq -d)
[ -z "$duplicates" ] || fail "Depends names twice: $duplicates"
description=$(dpkg-deb -f "$deb" Description)
[[ $description == *burn-all* ]] || fail "the description does not name burn-all"
dbgsym=$(find "$work/out" -maxdepth 1 -name 'zorvane-usb-tools-dbgsym_*.ddeb')
[ -n "$dbgsym" ] || fail "no -dbgsym package made"

control=$work/control
dpkg-deb -e "$deb" "$control"
for script in postinst postrm; do
  [ -x "$control/$script" ] || fail "$script missing from the package"
  grep -q 'udevadm control --reload-rules' "$control/$script" || fail "$script does not reload udev's rules"
  sh -n "$control/$script" || fail "$script is not valid sh"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/update usr/bin/flowpack usr/bin/vchip usr/bin/burn-all usr/lib/vchip/libvchip_bridge.so \
  usr/libexec/pkgburner/pkgburner usr/lib/udev/rules.d/60-zorvane-usb-boot.rules \
  usr/share/man/man1/update.1.gz usr/share/bash-completion/completions/update \
  usr/share/bash-completion/completions/burn-all usr/share/doc/zorvane-usb-tools/copyright \
  usr/share/doc/zorvane-usb-tools/changelog.gz; do
  [ -e "$root/$file" ] || fail "$file missing from the package"
done
# The programs are stripped; their debug information is in the -dbgsym package.
for program in usr/bin/update usr/bin/flowpack usr/bin/vchip usr/bin/burn-all usr/libexec/pkgburner/pkgburner \
  usr/lib/vchip/libvchip_bridge.so; do
  file -b "$root/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
debug_files=$(dpkg-deb -c "$dbgsym")
grep -q '/usr/lib/debug/.build-id/.*\.debug$' <<<"$debug_files" || fail "the -dbgsym package holds no debug files"
[ -d "$root/usr/libexec/pkgburner/pkgburner_config" ] || fail "pkgburner_config/ missing"
[ "$("$root/usr/bin/pkgburner" --version)" = "pkgburner $version" ] || fail "pkgburner link"
[ "$("$root/usr/bin/update" --version)" = "update $version" ] || fail "update"
# lintian: no error, and no warning that the package does not override with
# its reason; among its notes, no missing hardening (relro, bind now, PIE and,
# in a fortified build, the checked libc calls).
lintian --fail-on error,warning --info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian"
}
missing_hardening='relro|bindnow|pie'
[ "$fortified" = 1 ] && missing_hardening+='|fortify-functions'
if grep -E "^[EW]: |hardening-no-($missing_hardening)" "$work/lintian.log" >&2; then
  fail "lintian"
fi
echo "$(basename "$deb"): Depends: $depends; lintian: $(grep -c '^I: ' "$work/lintian.log" || true) note(s)"
