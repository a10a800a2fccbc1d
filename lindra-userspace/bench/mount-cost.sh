#!/bin/bash
# What mounting a store costs: the wall time from mount.lindra's start until a file of the tree can be
# read, the unmount, and the daemon's end, over a tree of 20 000 files in 100 directories (every row
# of the live tree is read and checked at mount).
#   lindra-userspace/bench/mount-cost.sh [BUILD_DIR [OTHER_SBIN]]     (as root, after `make build`)
# With OTHER_SBIN (a directory holding another build's mount.lindra and lindrad) the two mount the same
# store in turn, A B A B ..., and the median of the pairs' ratios A/B is printed too.
# LINDRA_MOUNT_ROUNDS: mounts measured (default 20, per build); LINDRA_MOUNT_FILES: files (default 20000).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
A=$BUILD/stage/sbin
B=${2:-}
ROUNDS=${LINDRA_MOUNT_ROUNDS:-20}
FILES=${LINDRA_MOUNT_FILES:-20000}
[ "$(id -u)" = 0 ] || { echo "mount-cost: run as root (loop device and FUSE)" >&2; exit 1; }
[ -x "$A/mount.lindra" ] || { echo "mount-cost: $A/mount.lindra is missing (make build)" >&2; exit 1; }
[ -z "$B" ] || [ -x "$B/mount.lindra" ] || { echo "mount-cost: $B/mount.lindra is missing" >&2; exit 1; }
# The mounts stay in a mount namespace of this script's own.
if [ -z "${LINDRA_MOUNT_COST_NS:-}" ]; then
  LINDRA_MOUNT_COST_NS=1 exec unshare -m --propagation private "$0" "$@"
fi

. "$(dirname "$0")/scratch-store.bash"
scratch_store lindra-mountcost
"$A/mkfs.lindra" -q -f "$LOOP"
DATA=$(ls -d "$LINDRA_DATA_DIR"/*/)

# One mount, a read, the unmount, and the wait for the daemon to let the store go (its lock).
cycle() {
  local start end
  start=$(date +%s%N)
  "$1/mount.lindra" -o nogc,interval=3600 "$LOOP" "$WORK/mnt"
  head -c1 "$WORK/mnt/d0/f0" >/dev/null
  umount "$WORK/mnt"
  flock "$DATA/lock" true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

"$A/mount.lindra" -o nogc,interval=3600 "$LOOP" "$WORK/mnt"
fill_tree "$FILES"
umount "$WORK/mnt"
flock "$DATA/lock" true

# Median and min-max of the numbers on standard input, printed with the format $1 (default %.1f).
median() { sort -g | awk -v f="${1:-%.1f}" '{ v[NR] = $1 } END { printf f, (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
range() { sort -g | awk -v f="${1:-%.1f}" 'NR == 1 { lo = $1 } { hi = $1 } END { printf f "-" f, lo, hi }'; }
cycle "$A" >/dev/null  # warm-up
[ -z "$B" ] || cycle "$B" >/dev/null
: > "$WORK/a"
: > "$WORK/b"
: > "$WORK/r"
for ((r = 0; r < ROUNDS; r++)); do
  ta=$(cycle "$A")
  echo "$ta" >> "$WORK/a"
  if [ -n "$B" ]; then
    tb=$(cycle "$B")
    echo "$tb" >> "$WORK/b"
    awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f\n", a / b }' >> "$WORK/r"
  fi
done
ms() { awk '{ printf "%.1f\n", $1 / 1000 }' "$1"; }
echo "== mount of a store of $FILES files, $ROUNDS mounts (ms: median, min-max)"
printf "%-12s %8s  %s\n" "A (build)" "$(ms "$WORK/a" | median)" "$(ms "$WORK/a" | range)"
if [ -n "$B" ]; then
  printf "%-12s %8s  %s\n" "B ($B)" "$(ms "$WORK/b" | median)" "$(ms "$WORK/b" | range)"
  printf "%-12s %8s  %s\n" "A/B" "$(median %.3f < "$WORK/r")" "$(range %.3f < "$WORK/r")"
fi
