#!/usr/bin/env bash
# Installs what building and testing ZnTransfer needs on Debian 12; does nothing when
# everything is already there. apt's own output goes to build-logs/apt.log; the terminal
# sees one line per stage. Without root or sudo it names the packages to install and fails.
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
  # zn-convd: the text layer of its PDFs is rewritten with qpdf
  libqpdf-dev
  # zn-convd: spreadsheets and presentations through the office suite
  libreoffice-calc-nogui
  libreoffice-impress-nogui
  # zn-convd: every conversion of a document runs in a sandbox
  bubblewrap
  # man pages: written in scdoc, read with man in the package's test
  scdoc
  man-db
  # the zsh completion's test reads it with zsh
  zsh
  # TLS: the system's CA certificates, which libcurl reads by default
  ca-certificates
  # make deb: CPack sorts the packaged files with file before dpkg-shlibdeps reads them
  file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: not root and no sudo; as root, run: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  # Asked here, at the terminal, not in the middle of the logged output.
  sudo -v || { echo "install-deps: sudo refused; as root, run: apt-get install --no-install-recommends ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

log_dir=$(cd "$(dirname "$0")/.." && pwd)/build-logs
mkdir -p "$log_dir"
log=$log_dir/apt.log
# Runs one stage with its output in the log; a failed stage shows the log's end.
stage() {
  local title=$1
  shift
  echo "install-deps: $title" >&2
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: $title failed; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}
: >"$log"
export DEBIAN_FRONTEND=noninteractive
stage "updating the package lists (log: $log)" "${as_root[@]}" apt-get update
stage "installing ${#missing[@]} packages: ${missing[*]}" \
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: done" >&2
