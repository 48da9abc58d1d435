#!/usr/bin/env bash
# Installs the Debian packages the build ("build"), the tests ("test"), the
# fuzz targets ("fuzz": Clang 16 with libFuzzer and the sanitizer runtimes),
# the format and tidy checks ("lint": clang-format and clang-tidy 16, the
# versions tools/dev/format.sh and tidy.sh run) or a window on a machine
# without a display ("headless") need, only when some are missing. Run as
# root.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libfmt-dev libicu-dev libcurl4-openssl-dev
  libsecret-1-dev libpq-dev libmariadb-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev libsodium-dev
  libarchive-dev
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 nodejs
  dbus-daemon gnome-keyring libsecret-tools libglib2.0-bin
  xvfb xauth minisign
  openssl postgresql-15 postgresql-client-15 mariadb-server mariadb-client sqlite3
  freetds-bin
  chromium curl iproute2 util-linux acl
)

headless_packages=(xvfb xauth x11-apps)
fuzz_packages=(clang-16 libclang-rt-16-dev)
lint_packages=(clang-format-16 clang-tidy-16)

# Several groups may be named at once ("test lint fuzz"): one install. Every
# group but "headless" needs the build's packages too.
wanted=()
with_build=0
for group in "${@:-build}"; do
  case "$group" in
    build) with_build=1 ;;
    test) wanted+=("${test_packages[@]}"); with_build=1 ;;
    fuzz) wanted+=("${fuzz_packages[@]}"); with_build=1 ;;
    lint) wanted+=("${lint_packages[@]}"); with_build=1 ;;
    headless) wanted+=("${headless_packages[@]}") ;;
    *) echo "usage: deps.sh [build|test|fuzz|lint|headless]..." >&2; exit 2 ;;
  esac
done
((with_build)) && wanted+=("${build_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
