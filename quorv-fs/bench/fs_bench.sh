#!/usr/bin/env bash
# Whole-command speed of the protected file system, as ratios to the plain store directory, beside
# bindfs and lindrad. Needs root (FUSE, a loop device, dropping the page cache). Runs in a mount
# namespace of its own, so its mounts are seen nowhere else.
#
#   quorv-fs/bench/fs_bench.sh [<build dir>]      (default: build; uses <build dir>/stage)
#
# Each round runs every workload once per target, plain first (so every round is one paired run); the
# other targets are mounted afresh and run in the order of BENCH_TARGETS in odd rounds and in the reverse
# order in even ones. A target's figure is the median over the rounds of its time divided by the plain
# directory's time of the same round, with the lowest and highest ratio as the spread. Before each timed
# run, every daemon finishes the analysis that earlier runs left it (untimed), so one target's background
# work does not land in another's time.
# Workloads:
#   dd       BENCH_BIG_MB MiB written with dd and fsync (default 512)
#   small    BENCH_SMALL_FILES files of 4 KiB created and written, then stat'ed, then unlinked (5000)
#   read     the big file read with a warm page cache
#   cold     the big file read after the caches were dropped
#   tar      `tar -cf - tree | cat` over BENCH_TAR_FILES small files (3000)
#   git      `git clone --no-local` of a repository of BENCH_GIT_FILES files (2000, taken from
#            /usr/include; the repository lies outside every target), then `git status` in the clone
# Then, each on a fresh quorv-fs (default_permissions): the analysis drain rate of BENCH_DRAIN_FILES
# real files copied from /usr (2000): the copy's rate, and the rate at which the files still waiting
# for their classification when the copy ended were drained; the analysis rate alone, with the same
# files already in the store and queued by closing them through the mount; the daemon's peak memory (VmHWM)
# under a burst of BENCH_BURST_FILES files of 4 KiB (10000), once their analysis is done.
# Other knobs: BENCH_ROUNDS (5), BENCH_TARGETS ("plain quorv quorv-dac bindfs lindrad"),
# BENCH_WORKLOADS ("dd small read cold tar git"), BENCH_ANALYSIS (1; 0 skips drain and burst),
# BENCH_DIR (parent of the work directory, /var/tmp).
# Old build beside the new: BENCH_OLD_STAGE names another staged tree (the stage directory of an older
# build); its daemon is mounted at the same time as the targets quorv-old (default_permissions) and
# quorv-dac-old, which then join the default targets next to their new counterparts, and a second table
# gives each new target's time over its old counterpart's, round by round.
set -euo pipefail

[[ $(id -u) -eq 0 ]] || { echo "fs_bench: needs root" >&2; exit 1; }
if [[ -z ${QUORV_BENCH_PRIVATE:-} ]]; then
  exec unshare --mount --propagation private env QUORV_BENCH_PRIVATE=1 bash "$0" "$@"
fi

build=${1:-build}
stage=$(cd "$build/stage" && pwd)
daemon="$stage/bin/quorv-fs"
old_stage=
if [[ -n ${BENCH_OLD_STAGE:-} ]]; then
  old_stage=$(cd "$BENCH_OLD_STAGE" && pwd)
  [[ -x $old_stage/bin/quorv-fs ]] || { echo "fs_bench: $old_stage/bin/quorv-fs not built" >&2; exit 1; }
fi
big_mb=${BENCH_BIG_MB:-512}
small_files=${BENCH_SMALL_FILES:-5000}
tar_files=${BENCH_TAR_FILES:-3000}
git_files=${BENCH_GIT_FILES:-2000}
drain_files=${BENCH_DRAIN_FILES:-2000}
burst_files=${BENCH_BURST_FILES:-10000}
rounds=${BENCH_ROUNDS:-5}
default_targets="plain quorv quorv-dac bindfs lindrad"
[[ -z $old_stage ]] || default_targets="plain quorv quorv-old quorv-dac quorv-dac-old bindfs lindrad"
read -r -a targets <<<"${BENCH_TARGETS:-$default_targets}"
read -r -a workloads <<<"${BENCH_WORKLOADS:-dd small read cold tar git}"
analysis=${BENCH_ANALYSIS:-1}

[[ -x $daemon ]] || { echo "fs_bench: $daemon not built" >&2; exit 1; }
[[ ${targets[0]} == plain ]] || { echo "fs_bench: BENCH_TARGETS must start with plain" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/quorv-bench23-XXXXXX")
daemon_pids=()
mounts=()
loop=
cleanup() {
  set +e
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" && { umount "$m" 2>/dev/null || umount -l "$m"; }
  done
  for p in "${daemon_pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  # lindrad leaves with its mount; give it the same bounded time before the device goes.
  for _ in $(seq 1 100); do [[ -z $loop ]] && break; losetup -d "$loop" 2>/dev/null && break; sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_mounted() {
  for _ in $(seq 1 300); do
    mountpoint -q "$1" && return 0
    sleep 0.05
  done
  echo "fs_bench: $1 did not mount" >&2
  return 1
}

# start_quorv <name> <stage> [-o default_permissions]: the daemon of the staged tree <stage> over
# $work/<name>.store at $work/<name>.mnt; sets quorv_pid.
start_quorv() {
  local name=$1 tree=$2
  shift 2
  mkdir -p "$work/$name".{store,mnt,data,log}
  QUORV_LIB_DIR="$tree/lib" QUORV_SYSCONF_DIR="$tree/etc/quorv" QUORV_DATA_DIR="$work/$name.data" \
    QUORV_LOG_DIR="$work/$name.log" "$tree/bin/quorv-fs" "$@" "$work/$name.store" "$work/$name.mnt" \
    >"$work/$name.log/out" 2>&1 &
  quorv_pid=$!
  daemon_pids+=("$quorv_pid")
  mounts+=("$work/$name.mnt")
  wait_mounted "$work/$name.mnt"
}

# The directory each target's workloads run in; the daemon behind each quorv-fs target.
declare -A dir busy_pid
mount_target() {  # <target>
  local t=$1 tree
  case $t in
    plain)
      mkdir -p "$work/plain"
      dir[$t]=$work/plain ;;
    quorv | quorv-old | quorv-dac | quorv-dac-old)
      tree=$stage
      if [[ $t == *-old ]]; then
        [[ -n $old_stage ]] || { echo "fs_bench: $t needs BENCH_OLD_STAGE" >&2; exit 1; }
        tree=$old_stage
      fi
      if [[ $t == quorv-dac* ]]; then start_quorv "$t" "$tree"; else start_quorv "$t" "$tree" -o default_permissions; fi
      busy_pid[$t]=$quorv_pid
      dir[$t]=$work/$t.mnt ;;
    bindfs)
      command -v bindfs >/dev/null || { echo "fs_bench: bindfs not installed (make setup)" >&2; exit 1; }
      mkdir -p "$work/bindfs.store" "$work/bindfs.mnt"
      mounts+=("$work/bindfs.mnt")
      bindfs -o default_permissions "$work/bindfs.store" "$work/bindfs.mnt"
      wait_mounted "$work/bindfs.mnt"
      dir[$t]=$work/bindfs.mnt ;;
    lindrad)
      mkdir -p "$work/lindrad.mnt" "$work/lindrad.data"
      if [[ -z $loop ]]; then
        truncate -s 16G "$work/lindrad.img"
        loop=$(losetup -f --show "$work/lindrad.img")
        LINDRA_DATA_DIR=$work/lindrad.data "$stage/sbin/mkfs.lindra" -q -f -O block_count "$loop"
      fi
      mounts+=("$work/lindrad.mnt")
      LINDRA_DATA_DIR=$work/lindrad.data "$stage/sbin/mount.lindra" -o nogc "$loop" "$work/lindrad.mnt"
      wait_mounted "$work/lindrad.mnt"
      dir[$t]=$work/lindrad.mnt ;;
    *) echo "fs_bench: unknown target $t" >&2; exit 1 ;;
  esac
}
# Unmounts a target and waits until its daemon has left; its store and files stay.
unmount_target() {  # <target>
  local t=$1 m
  [[ $t == plain ]] && return 0
  m=${dir[$t]}
  umount "$m" 2>/dev/null || umount -l "$m"
  for _ in $(seq 1 300); do
    if [[ -n ${busy_pid[$t]:-} ]]; then kill -0 "${busy_pid[$t]}" 2>/dev/null || break
    elif [[ $t == lindrad ]]; then pgrep -f "lindrad.*$work/lindrad.mnt" >/dev/null || break
    else break
    fi
    sleep 0.05
  done
}
for t in "${targets[@]}"; do mount_target "$t"; done

now() { date +%s.%N; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

w_dd() {
  rm -f "$1/big"
  dd if=/dev/zero of="$1/big" bs=1M count="$big_mb" conv=fsync status=none
}
# A workload that prints a number on its last line reports its own time (without its start-up).
w_small() {
  python3 - "$1/small" "$small_files" <<'PY'
import os, sys, time
root, n = sys.argv[1], int(sys.argv[2])
start = time.monotonic()
os.makedirs(root, exist_ok=True)
data = b"q" * 4096
names = [os.path.join(root, "f%05d" % i) for i in range(n)]
for p in names:
    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    os.close(fd)
for p in names:
    os.stat(p)
for p in names:
    os.unlink(p)
os.rmdir(root)
print("%.4f" % (time.monotonic() - start))
PY
}
w_read() { dd if="$1/big" of=/dev/null bs=1M status=none; }
w_cold() { dd if="$1/big" of=/dev/null bs=1M status=none; }
w_tar() { (cd "$1" && tar -cf - tree | cat >/dev/null); }
w_git() {
  git clone -q --no-local "$work/git.src" "$1/clone" && git -C "$1/clone" status --porcelain >/dev/null
}
# git reads no configuration of this machine's users.
export HOME=$work GIT_CONFIG_NOSYSTEM=1

# The repository the git workload clones: the first BENCH_GIT_FILES regular files under /usr/include,
# one commit, made once.
make_git_source() {
  [[ -d $work/git.src ]] && return
  mkdir -p "$work/git.src"
  (cd /usr/include && find . -xdev -type f -size -256k -print0 | sort -z | sed -z -n "1,${git_files}p" |
    tar --null -T - -cf -) | tar -xf - -C "$work/git.src"
  git -C "$work/git.src" init -q
  git -C "$work/git.src" add -A
  git -C "$work/git.src" -c user.name=bench -c user.email=bench@localhost commit -q -m tree
}

# Waits (untimed, at most a minute each) until every quorv-fs daemon has finished the background work
# that earlier runs left it: its processor time stops growing.
settle() {
  local p last cur
  for p in "${busy_pid[@]}"; do
    last=-1
    for _ in $(seq 1 300); do
      cur=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null) || break
      [[ $cur == "$last" ]] && break
      last=$cur
      sleep 0.2
    done
  done
}

# Untimed preparation before a workload's timed part.
prepare() {  # <workload> <dir>
  case $1 in
    read | cold)
      [[ -f $2/big ]] || dd if=/dev/zero of="$2/big" bs=1M count="$big_mb" conv=fsync status=none
      if [[ $1 == read ]]; then w_read "$2"; else drop_caches; fi ;;
    tar)
      if [[ ! -d $2/tree ]]; then
        python3 - "$2/tree" "$tar_files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(23)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(512, 16384)))
PY
        sync
      fi
      w_tar "$2" ;;
    git)
      make_git_source
      rm -rf "$2/clone" ;;
  esac
}

declare -A times  # [workload.target] = space-separated seconds, one per round
declare -A failed  # [workload.target] = 1 when a round failed
for ((r = 1; r <= rounds; r++)); do
  order=("${targets[@]:1}")
  if ((r % 2 == 0)); then
    for ((i = 0, j = ${#order[@]} - 1; i < j; i++, j--)); do
      x=${order[i]}
      order[i]=${order[j]}
      order[j]=$x
    done
  fi
  # Every mount is made afresh in the round's order: the one mounted first is not always the same
  # target (on this kernel the first of two identical mounts reads its warm pages measurably slower).
  if ((r > 1)); then
    for t in "${order[@]}"; do unmount_target "$t"; done
    for t in "${order[@]}"; do mount_target "$t"; done
  fi
  for w in "${workloads[@]}"; do
    for t in plain "${order[@]}"; do
      prepare "$w" "${dir[$t]}"
      settle
      s=$(now)
      if out=$("w_$w" "${dir[$t]}"); then
        e=$(now)
        if [[ -n $out ]]; then
          times[$w.$t]+="$(tail -1 <<<"$out") "
        else
          times[$w.$t]+="$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.4f", b - a }') "
        fi
      else
        echo "fs_bench: $w failed on $t" >&2
        failed[$w.$t]=1
        rm -rf "${dir[$t]}/small" 2>/dev/null || true
      fi
    done
  done
  echo "fs_bench: round $r of $rounds done" >&2
done

label() {
  case $1 in
    dd) echo "${big_mb} MiB dd, fsync" ;;
    small) echo "${small_files} x 4 KiB create/stat/unlink" ;;
    read) echo "${big_mb} MiB read, warm" ;;
    cold) echo "${big_mb} MiB read, cold" ;;
    tar) echo "tar | cat, ${tar_files} files" ;;
    git) echo "git clone + status, ${git_files} files" ;;
  esac
}

# median and spread of target/plain over the rounds: "1.23 (1.10-1.40)"
ratio_cell() {  # <plain times> <target times>
  awk -v p="$1" -v q="$2" 'BEGIN {
    n = split(p, a, " "); split(q, b, " ")
    for (i = 1; i <= n; i++) r[i] = (a[i] > 0 ? b[i] / a[i] : 0)
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { x = r[i]; r[i] = r[j]; r[j] = x }
    m = (n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2)
    printf "%.2f (%.2f-%.2f)", m, r[1], r[n]
  }'
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo
echo "Ratios to the plain directory: median of $rounds paired rounds (lowest-highest)"
printf '%-34s %9s' workload "plain s"
for t in "${targets[@]:1}"; do printf ' %20s' "$t"; done
printf '\n'
for w in "${workloads[@]}"; do
  printf '%-34s %9s' "$(label "$w")" "$(median "${times[$w.plain]}")"
  for t in "${targets[@]:1}"; do
    if [[ -n ${failed[$w.$t]:-} ]]; then
      printf ' %20s' failed
    else
      printf ' %20s' "$(ratio_cell "${times[$w.plain]}" "${times[$w.$t]}")"
    fi
  done
  printf '\n'
done

# The new build against the old one, round by round: new time divided by old time.
declare -A has
for t in "${targets[@]}"; do has[$t]=1; done
pairs=()
for t in quorv quorv-dac; do
  [[ -n ${has[$t]:-} && -n ${has[$t-old]:-} ]] && pairs+=("$t")
done
if ((${#pairs[@]})); then
  echo
  echo "New build over old ($old_stage): median of $rounds paired rounds (lowest-highest)"
  printf '%-34s' workload
  for t in "${pairs[@]}"; do printf ' %20s' "$t"; done
  printf '\n'
  for w in "${workloads[@]}"; do
    printf '%-34s' "$(label "$w")"
    for t in "${pairs[@]}"; do
      if [[ -n ${failed[$w.$t]:-} || -n ${failed[$w.$t-old]:-} ]]; then
        printf ' %20s' failed
      else
        printf ' %20s' "$(ratio_cell "${times[$w.$t-old]}" "${times[$w.$t]}")"
      fi
    done
    printf '\n'
  done
fi

[[ $analysis == 1 ]] || exit 0

# Watches the naive records of files below <prefix> in the database of <data dir> (a task records the
# naive classification first, then runs the neural one, which records nothing for files too small for
# it): prints the count when the file <marker> appears and the time (monotonic, seconds) when <n> are
# there, then ends; gives up after <timeout> seconds.
watch_records() {  # <data dir> <prefix> <n> <marker> <timeout>
  python3 - "$@" <<'PY'
import os, sqlite3, sys, time
data, prefix, n, marker, timeout = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
name = b"+naive"
con = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "meta/db/store.sqlite3"), uri=True, timeout=30)
def count():
    k = 0
    for tree in ("tree_stats", "tree_sus"):
        k += con.execute('SELECT count(*) FROM "%s" WHERE k >= ? AND k < ? AND substr(k, -?) = ?' % tree,
                         (prefix + b"/", prefix + b"0", len(name), name)).fetchone()[0]
    return k
print("ready", flush=True)
deadline = time.monotonic() + timeout
at_marker = None
while time.monotonic() < deadline:
    k = count()
    if at_marker is None and os.path.exists(marker):
        at_marker = k
        print("at-marker %d" % k, flush=True)
    if k >= n and at_marker is not None:
        print("done %.4f" % time.monotonic(), flush=True)
        sys.exit(0)
    time.sleep(0.05)
print("timeout %d" % count(), flush=True)
sys.exit(1)
PY
}

# Real files: regular files of 1 KiB to 256 KiB under /usr, spread over the whole sorted list.
mkdir -p "$work/real"
find /usr/share /usr/include /usr/lib -xdev -type f -size +1k -size -256k 2>/dev/null | sort >"$work/real.list"
total=$(wc -l <"$work/real.list")
((total >= drain_files)) || { echo "fs_bench: only $total files under /usr" >&2; exit 1; }
awk -v n="$drain_files" -v t="$total" 'NR % int(t / n) == 0 && c < n { print; c++ }' "$work/real.list" |
  python3 -c '
import shutil, sys, os
dst = sys.argv[1]
for i, line in enumerate(sys.stdin):
    d = os.path.join(dst, "d%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    shutil.copyfile(line.rstrip("\n"), os.path.join(d, "%04d-%s" % (i, os.path.basename(line.rstrip("\n")))))
' "$work/real"
real_bytes=$(du -sb "$work/real" | cut -f1)

# run_burst <name> <n> <copy command...>: a fresh daemon; the watcher is started (and ready) before the
# copy; prints "<copy s> <waiting at copy end> <all classified s after the copy began>".
run_burst() {
  local name=$1 n=$2
  shift 2
  start_quorv "$name" "$stage" -o default_permissions
  coproc WATCH { watch_records "$work/$name.data" files "$n" "$work/$name.copied" 1800; }
  local line
  read -r line <&"${WATCH[0]}"  # ready
  local s c e k
  s=$(now)
  "$@"
  c=$(now)
  touch "$work/$name.copied"
  read -r line <&"${WATCH[0]}"
  k=${line#at-marker }
  read -r line <&"${WATCH[0]}"
  [[ $line == done* ]] || { echo "fs_bench: $name: $line of $n classified" >&2; return 1; }
  e=$(now)
  wait "$WATCH_PID" 2>/dev/null || true
  awk -v s="$s" -v c="$c" -v e="$e" -v n="$n" -v k="$k" 'BEGIN { printf "%.3f %d %.3f\n", c - s, n - k, e - s }'
}

run_burst drain "$drain_files" cp -r "$work/real" "$work/drain.mnt/files" >"$work/drain.result"
read -r copy_s waiting all_s <"$work/drain.result"
echo
awk -v n="$drain_files" -v b="$real_bytes" -v c="$copy_s" -v w="$waiting" -v a="$all_s" 'BEGIN {
  printf "Analysis drain: %d real files (%.1f MiB) copied in %.2f s (%.0f files/s); all classified %.2f s after the copy began\n",
    n, b / 1048576, c, n / c, a
  if (w > 0 && a > c) printf "  %d files were still waiting at the end of the copy; drained at %.0f files/s\n", w, w / (a - c)
  else print "  the analysis kept up with the copy" }'

# The analysis alone: the same real files put into a fresh store directly (untimed), then opened for
# writing and closed through the mount, unchanged, as fast as one process can (each close queues the
# file's classification); the rate is the files classified per second from the first close on.
release_all() {
  python3 - "$1" <<'PY'
import os, sys
for d, _, names in os.walk(sys.argv[1]):
    for n in names:
        os.close(os.open(os.path.join(d, n), os.O_WRONLY))
PY
}
mkdir -p "$work/release.store"
cp -r "$work/real" "$work/release.store/files"
run_burst release "$drain_files" release_all "$work/release.mnt/files" >"$work/release.result"
read -r copy_s waiting all_s <"$work/release.result"
# The daemon's processor time over its whole life (start, the closes and the analysis), per file: the
# rate 4 workers reach with 4 free cores whatever else the machine runs.
cpu_ticks=$(awk '{ print $14 + $15 }' "/proc/$quorv_pid/stat")
awk -v n="$drain_files" -v c="$copy_s" -v a="$all_s" -v t="$cpu_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {
  printf "Analysis alone: %d real files queued by closes in %.2f s (%.0f files/s); all classified %.2f s after the first close: %.0f files/s\n",
    n, c, n / c, a, n / a
  printf "  daemon processor time %.2f ms per file: %.0f files/s on 4 free cores\n", 1000 * t / hz / n, 4 * n / (t / hz) }'
# Where the analysis workers (the daemon's threads with a positive nice value) spent that time: on a
# processor, or runnable and waiting for one (other load on the machine, the nice value).
for t in /proc/"$quorv_pid"/task/*; do
  read -r run wait _ <"$t/schedstat" && echo "$(awk '{ print $19 }' "$t/stat") $run $wait"
done 2>/dev/null | awk '$1 > 0 { k++; nice = $1; r += $2; w += $3 } END {
  if (k) printf "  %d analysis workers (nice %d): %.2f s on a processor, %.2f s runnable waiting for one\n", k, nice, r / 1e9, w / 1e9 }'

make_burst() {
  python3 - "$work/burst.mnt/files" "$burst_files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
data = b"burst of small files\n" * 195
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(data)
PY
}
run_burst burst "$burst_files" make_burst >"$work/burst.result"
read -r copy_s waiting all_s <"$work/burst.result"
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$quorv_pid/status")
awk -v n="$burst_files" -v k="$hwm" -v c="$copy_s" -v a="$all_s" 'BEGIN {
  printf "Peak memory of the daemon under a burst of %d files (written in %.1f s, classified after %.1f s): %.1f MiB\n", n, c, a, k / 1024 }'
