#!/bin/sh
# The first command on a fresh Debian 12 machine, even one without make: installs what is
# missing (through scripts/install-deps.sh, as root or with sudo), then runs make with the
# given arguments, e.g. sh setup.sh convert INPUT=docs/sample.md or sh setup.sh check.
set -e
cd "$(dirname "$0")"
bash scripts/install-deps.sh
exec make "$@"
