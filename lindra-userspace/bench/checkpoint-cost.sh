#!/bin/bash
# What one checkpoint costs after one file changed, over trees of 1 000 and 20 000 unchanged files:
# the time of the fsync that makes it, the bytes lindrad writes for it, and the space the data
# directory grows by per checkpoint (metadata and the changed file's new piece).
#   lindra-userspace/bench/checkpoint-cost.sh [BUILD_DIR]      (as root, after `make build`)
# LINDRA_CP_ROUNDS: checkpoints measured per tree size (default 200).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
STAGE=$BUILD/stage
TOOL=$BUILD/lindra-userspace/lindra-checkpoint-cost
ROUNDS=${LINDRA_CP_ROUNDS:-200}
[ "$(id -u)" = 0 ] || { echo "checkpoint-cost: run as root (loop device and FUSE)" >&2; exit 1; }
[ -x "$TOOL" ] || { echo "checkpoint-cost: $TOOL is missing (make build)" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/lindra18-cpcost-XXXXXX)
export LINDRA_DATA_DIR=$WORK/data
LOOP=""
cleanup() {
  set +e
  mountpoint -q "$WORK/mnt" && umount "$WORK/mnt"
  for _ in $(seq 200); do pgrep -f "lindrad.*$WORK/mnt" >/dev/null || break; sleep 0.1; done
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/mnt" "$LINDRA_DATA_DIR"
truncate -s 1G "$WORK/image"
LOOP=$(losetup -f --show "$WORK/image")

for FILES in 1000 20000; do
  "$STAGE/sbin/mkfs.lindra" -q -f "$LOOP"
  "$STAGE/sbin/mount.lindra" -o nogc,interval=3600 "$LOOP" "$WORK/mnt"
  for ((d = 0; d < 100; d++)); do mkdir "$WORK/mnt/d$d"; done
  for ((i = 0; i < FILES; i++)); do echo "file $i" > "$WORK/mnt/d$((i % 100))/f$i"; done
  sync "$WORK/mnt/d0/f0"
  PID=$(pgrep -f "lindrad.*$WORK/mnt" | head -1)
  DATA=$(ls -d "$LINDRA_DATA_DIR"/*/)
  before=$(du -sb "$DATA" | cut -f1)
  echo "== $FILES unchanged files, $ROUNDS checkpoints of one changed file"
  "$TOOL" "$WORK/mnt" "$PID" "$ROUNDS"
  after=$(du -sb "$DATA" | cut -f1)
  awk -v a="$before" -v b="$after" -v n="$ROUNDS" \
    'BEGIN { printf "%-28s %10.0f B per checkpoint (database, log and the changed file)\n", "space used", (b - a) / n }'
  umount "$WORK/mnt"
  for _ in $(seq 200); do pgrep -f "lindrad.*$WORK/mnt" >/dev/null || break; sleep 0.1; done
  rm -rf "$DATA"
done
