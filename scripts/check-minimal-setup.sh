#!/usr/bin/env bash
# Checks the README's two commands on a minimal Debian 12: builds a minbase root with
# debootstrap, copies this clone into it and runs, inside it,
#   1. the first command as a user without root or sudo: one line naming the packages, exit 1;
#   2. the first command as the installer (root, or a user with sudo; --installer sudo):
#      installs everything, builds, converts the sample to PDF;
#   3. the first command as the other of the two, in a clone of its own;
#   4. make check as root (left out with --no-check: it takes long).
# Prints how long each step took. Slow (packages come from the network) and needs root for
# debootstrap and chroot: run by hand, not in CI.
#   sudo scripts/check-minimal-setup.sh [--installer root|sudo] [--no-check] [--keep] [--mirror URL]
set -euo pipefail

installer=root
check=1
keep=0
mirror=http://deb.debian.org/debian
while [ $# -gt 0 ]; do
  case $1 in
    --installer) installer=$2; shift 2 ;;
    --no-check) check=0; shift ;;
    --keep) keep=1; shift ;;
    --mirror) mirror=$2; shift 2 ;;
    *) echo "usage: $0 [--installer root|sudo] [--no-check] [--keep] [--mirror URL]" >&2; exit 2 ;;
  esac
done
case $installer in root|sudo) ;; *) echo "check-minimal-setup: --installer is root or sudo" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "check-minimal-setup: needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "check-minimal-setup: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }

source_dir=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d /var/tmp/zntransfer-minbase.XXXXXX)
chmod 755 "$root"  # its users must reach their homes
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ "$keep" -eq 1 ]; then
    echo "check-minimal-setup: the root stays in $root" >&2
  else
    rm -rf --one-file-system "$root" "$root.debootstrap.log"
  fi
}
trap cleanup EXIT

seconds() { date +%s.%N; }
timed() {
  local title=$1 start end
  shift
  echo "== $title" >&2
  start=$(seconds)
  "$@"
  end=$(seconds)
  awk -v title="$title" -v start="$start" -v end="$end" 'BEGIN { printf "== %s: %.0f s\n", title, end - start }' >&2
}
inside() { chroot "$root" "$@"; }
as_user() { local user=$1; shift; inside runuser -u "$user" -- env HOME="/home/$user" PATH=/usr/local/bin:/usr/bin:/bin sh -c "cd \"\$HOME\" && $*"; }

bootstrap() { debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1; }
timed "debootstrap --variant=minbase bookworm (log: $root.debootstrap.log)" bootstrap
# The suites a standard Debian 12 installation reads.
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main
SOURCES
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/hosts "$root/etc/hosts"  # sudo looks up the host's own name
for fs in proc sys dev dev/pts; do
  case $fs in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    *) mount --bind "/$fs" "$root/$fs" ;;
  esac
  mounted+=("$root/$fs")
done

# The clone's files as git knows them, without build trees.
copy_clone() {
  local user=$1 target="$root/home/$1/zntransfer"
  mkdir -p "$target"
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard \
    | (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$target"
  inside chown -R "$user:$user" "/home/$user/zntransfer"
}
for user in plain admin; do inside useradd --create-home --shell /bin/sh "$user"; copy_clone "$user"; done
mkdir -p "$root/root/zntransfer"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard \
  | (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$root/root/zntransfer"

first_command=$(sed -n '/^```sh$/{n;s/ *#.*//;p;q}' "$source_dir/README.md")
second_command=$(sed -n '/^```sh$/{n;n;s/ *#.*//;p;q}' "$source_dir/README.md")
echo "first command: $first_command; second: $second_command" >&2

# 1. Neither root nor sudo: one line that names the packages, and a failure.
set +e
refusal=$(as_user plain "cd zntransfer && $first_command" 2>&1)
status=$?
set -e
echo "$refusal" >&2
if [ "$status" -eq 0 ] || [ "$(printf '%s\n' "$refusal" | wc -l)" -ne 1 ] || ! printf '%s' "$refusal" | grep -q 'apt-get install'; then
  echo "check-minimal-setup: FAILED: a user without root or sudo got exit $status and the above" >&2
  exit 1
fi

# sudo itself is the one thing the user with sudo needs beforehand.
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sudo >/dev/null 2>&1
echo 'admin ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/admin"

run_first() {
  if [ "$1" = root ]; then
    timed "first command as root" inside sh -c "cd /root/zntransfer && $first_command"
  else
    timed "first command as a user with sudo" as_user admin "cd zntransfer && $first_command"
  fi
}
if [ "$installer" = root ]; then run_first root; run_first sudo; else run_first sudo; run_first root; fi
if [ "$check" -eq 1 ]; then
  timed "second command as root" inside sh -c "cd /root/zntransfer && $second_command"
fi
echo "check-minimal-setup: the README's commands worked on a minimal Debian 12" >&2
