#!/usr/bin/env bash
# Throughput of the protected file system against the plain directory and bindfs over the same kind of
# tree, as ratios in one run. Needs root (FUSE, dropping the page cache).
#
#   quorv-fs/bench/fs_bench.sh [<build dir>]      (default: build; uses <build dir>/stage)
#
# Workloads: writing and reading one file (BENCH_BIG_MB, default 1024 MiB), creating/writing/closing
# BENCH_FILES files of 4 KiB (default 10000), and a find+stat walk over them.
set -euo pipefail

build=${1:-build}
stage=$(cd "$build/stage" && pwd)
daemon="$stage/bin/quorv-fs"
big_mb=${BENCH_BIG_MB:-1024}
nfiles=${BENCH_FILES:-10000}

[[ $(id -u) -eq 0 ]] || { echo "fs_bench: needs root" >&2; exit 1; }
[[ -x $daemon ]] || { echo "fs_bench: $daemon not built" >&2; exit 1; }
command -v bindfs >/dev/null || { echo "fs_bench: bindfs not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/quorv-fs-bench-XXXXXX)
daemon_pid=
cleanup() {
  for m in "$work/q.mnt" "$work/b.mnt"; do
    mountpoint -q "$m" 2>/dev/null && { umount "$m" 2>/dev/null || umount -l "$m"; }
  done
  [[ -n $daemon_pid ]] && wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{plain,q.store,q.mnt,q.data,q.log,b.store,b.mnt}

wait_mounted() {
  for _ in $(seq 1 200); do
    mountpoint -q "$1" && return 0
    sleep 0.05
  done
  echo "fs_bench: $1 did not mount" >&2
  return 1
}

QUORV_LIB_DIR="$stage/lib" QUORV_SYSCONF_DIR="$stage/etc/quorv" QUORV_DATA_DIR="$work/q.data" \
  QUORV_LOG_DIR="$work/q.log" "$daemon" -o default_permissions "$work/q.store" "$work/q.mnt" \
  >"$work/q.log/out" 2>&1 &
daemon_pid=$!
wait_mounted "$work/q.mnt"
bindfs -o default_permissions "$work/b.store" "$work/b.mnt"
wait_mounted "$work/b.mnt"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

write_big() { dd if=/dev/zero of="$1/big" bs=1M count="$big_mb" conv=fsync status=none; }
read_big() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
  dd if="$1/big" of=/dev/null bs=1M status=none
}
many_files() {
  python3 - "$1/many" "$nfiles" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
data = b"q" * 4096
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(data)
PY
}
walk() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
  find "$1/many" -printf '%s %m %u %T@\n' >/dev/null
}

declare -A t
for target in plain b.mnt q.mnt; do
  dir="$work/$target"
  for w in write_big read_big many_files walk; do
    s=$(now)
    "$w" "$dir"
    t[$target.$w]=$(elapsed "$s" "$(now)")
  done
done

printf '%-34s %10s %10s %10s %12s %12s\n' workload "plain s" "bindfs s" "quorv s" "quorv/plain" "quorv/bindfs"
for w in write_big read_big many_files walk; do
  case $w in
    write_big) label="write ${big_mb} MiB" ;;
    read_big) label="read ${big_mb} MiB (cold cache)" ;;
    many_files) label="create+write+close ${nfiles} x 4 KiB" ;;
    walk) label="find+stat walk (cold cache)" ;;
  esac
  p=${t[plain.$w]} b=${t[b.mnt.$w]} q=${t[q.mnt.$w]}
  printf '%-34s %10s %10s %10s %12s %12s\n' "$label" "$p" "$b" "$q" \
    "$(awk -v q="$q" -v p="$p" 'BEGIN { printf "%.2f", (p > 0 ? q / p : 0) }')" \
    "$(awk -v q="$q" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? q / b : 0) }')"
done
