#!/usr/bin/env bash
# Installs what building and testing ZnTransfer needs on Debian 12; does nothing when
# everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  # the fuzz target: clang with its sanitizer and libFuzzer runtimes
  clang libclang-rt-14-dev
  qtbase5-dev libqt5network5
  libssl-dev openssl
  libgtest-dev libgmock-dev
  libcpp-httplib-dev
  libmicrohttpd-dev
  libcurl4-openssl-dev
  python3 curl
  # zn-convd: Markdown, text layout and fonts for PDF, PDF checks in tests, office formats
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  fonts-dejavu-core fonts-noto-cjk poppler-utils
  libreoffice-writer-nogui
  # zn-convd: every conversion of a document runs in a sandbox
  bubblewrap
  # man pages: written in scdoc, read with man in the package's test
  scdoc
  man-db
  # the zsh completion's test reads it with zsh
  zsh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
