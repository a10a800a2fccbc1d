#!/usr/bin/env bash
# `quorv rectify` on a store that was attacked: how long a restore takes, how long a run with nothing
# to do takes, and how many checkpoint mounts are alive at once during a run.
#
#   quorv/bench/rectify.sh [<build dir> [<peer build dir>]]      (default: build; uses <dir>/stage)
#
# The store: RECTIFY_FILES real text files (default 400) written through the protected file system, a
# checkpoint after every fourth (and lindra's own, one a second while files change), then
# RECTIFY_ATTACKED of them (150) attacked the ways the demo attacks (encrypted in place, overwritten
# with random bytes, the first 4 KiB overwritten, encrypted into a new name with the original deleted,
# renamed then encrypted), a checkpoint after every fifth. The attacked store is saved once; each round
# starts from that copy and times, in this order:
#   now -n     the plan only (nothing is copied), on a store never listed before
#   now -n     again (rectify keeps the listings of the checkpoints it mounted)
#   now        the restore
#   again      a second `now`, with nothing left to do
#   now        the restore again, from the saved store and without the listings (a first run)
# and samples the checkpoint mounts below the state directory every 20 ms (the largest number alive at
# once). RECTIFY_ROUNDS rounds (3); with a peer build the rounds alternate (A B A B ...), the same store
# for both. Figures: median (min-max) over the rounds. RECTIFY_STORE=<dir> keeps the attacked store in
# <dir> and starts from it on later runs.
# Needs root, /dev/fuse, losetup, openssl and unshare; runs in a mount namespace of its own with
# throw-away overlays over /etc, /run and /var/log, and leaves nothing mounted.
set -euo pipefail
export LC_ALL=C

BUILD=$(cd "${1:-build}" && pwd)
PEER=${2:+$(cd "$2" && pwd)}
FILES_N=${RECTIFY_FILES:-400}
ATTACK_N=${RECTIFY_ATTACKED:-150}
ROUNDS=${RECTIFY_ROUNDS:-3}

die() { printf 'rectify bench: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (loop devices, FUSE)"
[ -c /dev/fuse ] || die "/dev/fuse is missing"
for b in "$BUILD" ${PEER:+"$PEER"}; do
  [ -x "$b/stage/bin/quorv" ] || die "$b/stage/bin/quorv is missing (make build)"
done
for tool in openssl dd losetup unshare mountpoint; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

if [ -z "${QUORV_RECTIFY_BENCH_PRIVATE:-}" ]; then
  exec unshare --mount --propagation private env QUORV_RECTIFY_BENCH_PRIVATE=1 "$0" "$@"
fi

WORK=$(mktemp -d /var/tmp/quorv-rectify-bench.XXXXXX)
MNT=$WORK/mnt
SAVED=${RECTIFY_STORE:-$WORK/saved}
mkdir -p "$MNT" "$WORK/tmp" "$WORK/private" "$SAVED"
export LINDRA_DATA_DIR=$WORK/lindra QUORV_DATA_DIR=$WORK/data
LOOP=
STATE=
alive() {
  local stat
  [ -n "$1" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) && [ -n "$stat" ] || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}
# Mounts at or below $1 (this namespace).
mounts_below() { awk -v d="$(readlink -f "$1")" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo; }
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  [ -n "${SAMPLER:-}" ] && kill "$SAMPLER" 2>/dev/null
  if [ -n "$STATE" ] && [ -d "$STATE" ]; then
    for m in $(mounts_below "$STATE/mem" | sort -r); do umount "$m" 2>/dev/null || umount -l "$m"; done
  fi
  mountpoint -q "$MNT" && { umount "$MNT" || umount -l "$MNT"; }
  [ -n "${DAEMON:-}" ] && for _ in $(seq 300); do alive "$DAEMON" || break; sleep 0.1; done
  [ -n "$STATE" ] && mountpoint -q "$STATE/inner" && { umount "$STATE/inner" || umount -l "$STATE/inner"; }
  for _ in $(seq 100); do pgrep -f "lindrad.*$LOOP\b" >/dev/null 2>&1 || break; sleep 0.1; done
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  for d in /var/log /run /etc "$WORK/private"; do umount -l "$d" 2>/dev/null; done
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mount -t tmpfs quorv-rectify-bench "$WORK/private"
n=0
for d in /etc /run /var/log; do
  mkdir -p "$WORK/private/$n/upper" "$WORK/private/$n/work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$WORK/private/$n/upper,workdir=$WORK/private/$n/work" "$d"
  n=$((n + 1))
done
mkdir -p /etc/quorv
cp -r "$BUILD/stage/etc/quorv/." /etc/quorv/

if [ -f "$SAVED/store.img" ]; then
  cp "$SAVED/store.img" "$WORK/store.img"
else
  truncate -s 256M "$WORK/store.img"
fi
LOOP=$(losetup -f --show "$WORK/store.img")
NAME=${LOOP#/}
NAME=${NAME//\//_}
STATE=/var/run/quorv/by-source/$NAME

use() { export QUORV_ROOT=$1/stage; QUORV=$1/stage/bin/quorv; }
mount_fs() {
  "$QUORV" filesystem mount "$LOOP" "$MNT" >/dev/null || die "quorv filesystem mount failed"
  DAEMON=$(cat "$STATE/mount.pid")
}
unmount_fs() {  # drains the analysis; the daemon unbinds the store and ends
  umount "$MNT"
  for _ in $(seq 3000); do alive "$DAEMON" || break; sleep 0.1; done
  alive "$DAEMON" && die "the daemon did not end"
  for _ in $(seq 300); do mountpoint -q "$STATE/inner" || break; sleep 0.1; done
  DAEMON=
}

# ---- the store (built once; RECTIFY_STORE keeps it for later runs)
if [ ! -f "$SAVED/store.img" ]; then
  use "$BUILD"
  "$QUORV" storage init "$LOOP" >/dev/null
  mount_fs
  mapfile -t SRC < <(find /usr/share/doc -mindepth 2 -maxdepth 2 -name copyright -type f -size +4k | sort | head -n "$FILES_N")
  [ "${#SRC[@]}" -ge "$FILES_N" ] || die "only ${#SRC[@]} copyright files of 4 KiB or more in /usr/share/doc"
  printf 'writing %d files\n' "$FILES_N"
  FILES=()
  for i in "${!SRC[@]}"; do
    f=d$((i % 20))/$(basename "$(dirname "${SRC[$i]}")").txt
    mkdir -p "$MNT/$(dirname "$f")"
    cp "${SRC[$i]}" "$MNT/$f"
    [ $((i % 4)) -ne 3 ] || sync "$MNT/$f"
    FILES+=("$f")
  done
  unmount_fs
  mount_fs
  printf 'attacking %d of them\n' "$ATTACK_N"
  enc() { openssl enc -aes-256-cbc -pbkdf2 -iter 1 -salt -pass pass:bench -in "$1" -out "$2"; }
  step=$((FILES_N / ATTACK_N))
  [ "$step" -ge 1 ] || step=1
  k=0
  for ((i = 0; i < FILES_N && k < ATTACK_N; i += step)); do
    f=${FILES[$i]}
    case $((k % 5)) in
      0) cp "$MNT/$f" "$WORK/tmp/victim"; enc "$WORK/tmp/victim" "$MNT/$f" ;;
      1) dd if=/dev/urandom of="$MNT/$f" bs="$(stat -c %s "$MNT/$f")" count=1 iflag=fullblock conv=notrunc status=none ;;
      2) dd if=/dev/urandom of="$MNT/$f" bs=4096 count=1 conv=notrunc status=none ;;
      3) enc "$MNT/$f" "$MNT/$f.enc"; rm "$MNT/$f" ;;
      4) mv "$MNT/$f" "$MNT/$f.locked"; cp "$MNT/$f.locked" "$WORK/tmp/victim"; enc "$WORK/tmp/victim" "$MNT/$f.locked" ;;
    esac
    k=$((k + 1))
    [ $((k % 5)) -ne 0 ] || sync "$MNT/d0"
  done
  sync "$MNT/d0"
  unmount_fs
  cp -a "$LINDRA_DATA_DIR" "$SAVED/lindra"
  cp -a "$QUORV_DATA_DIR" "$SAVED/data"
  cp "$WORK/store.img" "$SAVED/store.img"
fi

# ---- the rounds
restore_store() {  # the saved store, and no state of an earlier round
  rm -rf "$LINDRA_DATA_DIR" "$QUORV_DATA_DIR" "$STATE/trees"
  cp -a "$SAVED/lindra" "$LINDRA_DATA_DIR"
  cp -a "$SAVED/data" "$QUORV_DATA_DIR"
}
# Seconds a command takes (its output to $WORK/tmp/out).
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$WORK/tmp/out" 2>&1 || true
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
sample_mounts() {
  local most=0 now
  while :; do
    now=$(mounts_below "$STATE/mem" | grep -c . || true)
    [ "$now" -le "$most" ] || { most=$now; echo "$most" >"$WORK/tmp/most"; }
    sleep 0.02
  done
}
declare -A RESULTS
round() {  # $1 label, $2 build
  use "$2"
  restore_store
  mount_fs
  [ -n "${COUNTED:-}" ] || { COUNTED=1; printf 'checkpoints: %d\n' "$("$QUORV_ROOT/bin/tarvo" -a "$LOOP" | awk 'NR > 1' | wc -l)"; }
  echo 0 >"$WORK/tmp/most"
  sample_mounts &
  SAMPLER=$!
  local plan replan now again restored
  plan=$(timed "$QUORV" rectify "$MNT" now -n)
  replan=$(timed "$QUORV" rectify "$MNT" now -n)
  now=$(timed "$QUORV" rectify "$MNT" now)
  restored=$(sed -n 's/^restored \([0-9]*\) file.*/\1/p' "$WORK/tmp/out")
  again=$(timed "$QUORV" rectify "$MNT" now)
  unmount_fs
  # The restore on a store never listed before.
  restore_store
  mount_fs
  local cold
  cold=$(timed "$QUORV" rectify "$MNT" now)
  kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true
  SAMPLER=
  RESULTS[$1]+="$plan $replan $now $again $(cat "$WORK/tmp/most") $cold"$'\n'
  printf '%-5s now -n %6.2f s, again %6.2f s   now %6.2f s (%s restored), on a store never listed %6.2f s   again %6.2f s   mounts at once %s\n' \
    "$1" "$plan" "$replan" "$now" "${restored:-?}" "$cold" "$again" "$(cat "$WORK/tmp/most")"
  unmount_fs
}
for ((r = 0; r < ROUNDS; r++)); do
  round A "$BUILD"
  [ -z "$PEER" ] || round B "$PEER"
done

# ---- the figures: median (min-max) per column
summary() {  # $1 label
  printf '%s' "${RESULTS[$1]}" | awk -v who="$1" '
    { for (c = 1; c <= 6; c++) v[c, NR] = $c; n = NR }
    function med(c,   i, j, t, a) {
      for (i = 1; i <= n; i++) a[i] = v[c, i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return sprintf("%s (%s-%s)", a[int((n + 1) / 2)], a[1], a[n])
    }
    END {
      printf "%s: rectify now %s s (after now -n), %s s (on a store never listed);\n", who, med(3), med(6)
      printf "%s: now -n %s s (on a store never listed), %s s (listed before);\n", who, med(1), med(2)
      printf "%s: a second now %s s; checkpoint mounts alive at once %s\n", who, med(4), med(5)
    }'
}
printf '\nfigures over %d round(s), median (min-max):\n' "$ROUNDS"
summary A
[ -z "$PEER" ] || summary B
