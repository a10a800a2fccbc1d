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
# The mounts stay in a mount namespace of this script's own.
if [ -z "${LINDRA_CP_COST_NS:-}" ]; then
  LINDRA_CP_COST_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi

. "$(dirname "$0")/scratch-store.bash"
scratch_store lindra18-cpcost

for FILES in 1000 20000; do
  "$STAGE/sbin/mkfs.lindra" -q -f "$LOOP"
  "$STAGE/sbin/mount.lindra" -o nogc,interval=3600 "$LOOP" "$WORK/mnt"
  fill_tree "$FILES"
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
