#!/usr/bin/env bash
# Installs everything RI Vidovo needs to build, run and test on Debian 12, then the front end's
# npm packages (exact versions from ui/package-lock.json). Run as root; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

packages=(
  # build
  build-essential cmake ninja-build lld pkg-config python3 python3-brotli
  # native libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libnotify-dev
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsodium-dev libzstd-dev libbrotli-dev libicu-dev
  librust-blake3-dev
  # run: owner confirmation asks polkit through pkcheck
  polkitd
  # tests
  libgtest-dev libgmock-dev googletest b3sum xvfb xauth dbus-x11 at-spi2-core webkit2gtk-driver
  python3-selenium python3-pytest iproute2 curl gnome-keyring libsecret-tools desktop-file-utils
  # the keyboard-alone window test: keys through XTest, what has the keyboard through AT-SPI; the
  # confirmation dialog's keyboard is also tried under a light window manager
  libxtst6 gir1.2-atspi-2.0 openbox
  # the polkit action checked with xmllint against polkit's DTD
  libxml2-utils
  # the C++ sources' layout checked against .clang-format
  clang-format-14
  # the demo: on a machine without a display it shows its virtual one through VNC; its stand-in
  # stream viewer shows a window of its own through GTK's Python bindings
  x11vnc python3-gi
  # fuzz targets: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
)

step "Checking the Debian packages RI Vidovo needs"
# One query for them all: each dpkg-query reads the whole package database, so one per package
# made this check take seconds. A package dpkg does not know is left out of the answer.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  step "Reading the Debian archive's package lists (apt-get update)"
  apt-get update -qq
  step "Installing ${#missing[@]} Debian packages and what they need (apt-get install): ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's packages, only when the lock file changed since the last install.
stamp=ui/node_modules/.vidovo-lock
if [[ ! -f $stamp ]] || ! cmp -s ui/package-lock.json "$stamp"; then
  step "Installing the front end's npm packages (npm ci in ui/)"
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
  cp ui/package-lock.json "$stamp"
fi
