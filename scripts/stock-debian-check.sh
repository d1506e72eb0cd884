#!/usr/bin/env bash
# Runs README's commands on a fresh Debian 12 root that has nothing but what
# debootstrap installs (and, later, what the commands install themselves:
# Debian's own nodejs and npm, nothing newer), the way a new user's machine
# would. Needs root, debootstrap, and this machine's network access.
#
#   scripts/stock-debian-check.sh demo   bash scripts/review.sh (the demo report)
#   scripts/stock-debian-check.sh post   bash scripts/review.sh --post
#   scripts/stock-debian-check.sh test   bash scripts/test.sh (the full suite:
#                                        about 30 minutes of both cores)
#   scripts/stock-debian-check.sh clean  removes the root
#
# The root lives in $STOCK_ROOT (default /var/tmp/orvik-stock-debian) and is
# made once; each run copies the committed tree (git archive HEAD) to a fresh
# /root/orvik inside it, so builds and npm installs start from nothing. Only
# this machine's CA certificates, apt source and settings, system npmrc and
# resolv.conf are copied in, so that the mirrors and the npm registry answer
# here as they do outside. Every mount made is undone on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
stock=${STOCK_ROOT:-/var/tmp/orvik-stock-debian}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
what=${1:-demo}

log() { printf '[stock-debian] %s %s\n' "$(date +%T)" "$*" >&2; }

case "$what" in
  demo) cmd="bash scripts/review.sh" ;;
  post) cmd="bash scripts/review.sh --post" ;;
  test) cmd="bash scripts/test.sh" ;;
  clean)
    rm -rf --one-file-system "$stock"
    exit 0
    ;;
  *)
    echo "usage: $0 demo|post|test|clean" >&2
    exit 2
    ;;
esac
[ "$(id -u)" -eq 0 ] || {
  echo "$0: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
}

root=$stock/root
if [ ! -x "$root/usr/bin/apt-get" ]; then
  log "debootstrap bookworm from $mirror into $root"
  start=$SECONDS
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  debootstrap bookworm "$root" "$mirror" >"$stock/debootstrap.log" 2>&1 ||
    { tail -20 "$stock/debootstrap.log" >&2; exit 1; }
  log "debootstrap took $((SECONDS - start)) s"
fi

# This machine's network settings: CA certificates (an egress proxy's own CA
# included), apt sources and settings, the system npmrc and DNS.
mkdir -p "$root/usr/local/share/ca-certificates" "$root/etc/ssl/certs"
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null &&
  rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/apt.conf.d/*; do
  case "$(basename "$f")" in
    *proxy* | *artifact* | *registry*) cp "$f" "$root/etc/apt/apt.conf.d/" ;;
  esac
done
[ -f /etc/npmrc ] && cp /etc/npmrc "$root/etc/npmrc"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

mounts=()
cleanup() {
  local status=$?
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
  exit "$status"
}
trap cleanup EXIT
for m in proc sys dev dev/pts; do
  mkdir -p "$root/$m"
  case "$m" in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    dev) mount --bind /dev "$root/dev" ;;
    dev/pts) mount -t devpts devpts "$root/dev/pts" ;;
  esac
  mounts+=("$root/$m")
done

log "copying the committed tree ($(git rev-parse --short HEAD)) to /root/orvik"
rm -rf --one-file-system "$root/root/orvik"
mkdir -p "$root/root/orvik"
git archive HEAD | tar -x -C "$root/root/orvik"

log "node in the root before: $(chroot "$root" sh -c 'command -v node || echo none')"
log "running: $cmd"
start=$SECONDS
status=0
chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  JOBS="${JOBS:-2}" \
  bash -c "cd /root/orvik && $cmd" || status=$?
log "'$cmd' exited $status after $((SECONDS - start)) s"
log "node in the root after: $(chroot "$root" sh -c 'node --version 2>/dev/null || echo none'), agent's: $(chroot "$root" sh -c '/root/orvik/agent/node_modules/.bin/node --version 2>/dev/null || echo none')"
exit "$status"
