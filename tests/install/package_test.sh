#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its control fields, unpacks it
# into a clean root and runs the tools from there.
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2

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
# libssl3: pkgburner loads libcrypto at run time (named by hand, not found by dpkg-shlibdeps).
for library in libusb-0.1-4 liblua5.3-0 libc6 libstdc++6 libssl3; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

control=$work/control
dpkg-deb -e "$deb" "$control"
for script in postinst postrm; do
  [ -x "$control/$script" ] || fail "$script missing from the package"
  grep -q 'udevadm control --reload-rules' "$control/$script" || fail "$script does not reload udev's rules"
  sh -n "$control/$script" || fail "$script is not valid sh"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/update usr/bin/flowpack usr/bin/vchip usr/lib/vchip/libvchip_bridge.so \
  usr/libexec/pkgburner/pkgburner usr/lib/udev/rules.d/60-zorvane-usb-boot.rules \
  usr/share/man/man1/update.1 usr/share/bash-completion/completions/update; do
  [ -e "$root/$file" ] || fail "$file missing from the package"
done
[ -d "$root/usr/libexec/pkgburner/pkgburner_config" ] || fail "pkgburner_config/ missing"
[ "$("$root/usr/bin/pkgburner" --version)" = "pkgburner $version" ] || fail "pkgburner link"
[ "$("$root/usr/bin/update" --version)" = "update $version" ] || fail "update"
echo "$(basename "$deb"): Depends: $depends"
