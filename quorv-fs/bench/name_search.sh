#!/usr/bin/env bash
# The name-search attack: how much an unprivileged user who writes through hard links and removes the
# written names costs the daemon, and how long it delays another user's quarantine record. Needs root
# (FUSE, other users' credentials). Runs in a mount namespace of its own, so its mounts are seen nowhere
# else.
#
#   quorv-fs/bench/name_search.sh [<build dir>]      (default: build; uses <build dir>/stage)
#
# One run, on a fresh plain store directory with quorv-fs (default_permissions) over it:
#   - the store gets BENCH_NAME_FILES files (100000; 100 per directory under /data, put into the store
#     directly before the mount, never classified), a home of the attacker (uid BENCH_ATTACKER_UID,
#     61035) and of the victim (uid BENCH_VICTIM_UID, 61036);
#   - first mount: the attacker writes BENCH_NAME_PAIRS text files of 1 KiB (2000) in ~/w and links
#     each of them as ~/keep/<name> (deeper than every /data directory: a search of the store from its
#     root reaches it last); the victim writes two text files of 16 KiB. All are classified; unmount;
#   - second mount: the victim writes random bytes over its first file (the latency without the attack);
#     then the attacker, for each pair, opens its ~/w name, writes other text, closes and removes that
#     name, while the victim, once BENCH_VICTIM_AFTER pairs are done (half of them), writes random bytes
#     over its second file.
# Printed per run: the latency from the victim's close to its quarantine record (the record file under
# the store's hidden area; the audit notice in the daemon's log is checked too), without and during the
# attack; the daemon's processor time (utime+stime) from the attack's start until the daemon is idle
# again, per attacking written file; the time the attacker's loop took and the time the daemon stayed busy.
# Each round runs every store size (BENCH_NAME_FILES and a tenth of it, BENCH_NAME_SMALL_FILES) once per
# build; a processor time per written file that does not grow with the store shows that no name search
# walks the store.
# Old build beside the new: BENCH_OLD_STAGE names another staged tree (the stage directory of an older
# build); each size is then run on both, one after the other (the order alternates from round to round),
# never at the same time.
# Other knobs: BENCH_ROUNDS (1), BENCH_NAME_TIMEOUT (seconds to wait for a record or for the daemon to
# become idle, 900), BENCH_DIR (parent of the work directory, /var/tmp).
# Quick run: BENCH_NAME_FILES=10000 BENCH_NAME_PAIRS=200.
# The store is a plain directory, not lindra: the name search is the daemon's own and the same over both,
# while a lindra store of 100000 files takes long to fill and its directory reads are lindrad's work, not
# the daemon's processor time.
set -euo pipefail

[[ $(id -u) -eq 0 ]] || { echo "name_search: needs root" >&2; exit 1; }
if [[ -z ${QUORV_BENCH_PRIVATE:-} ]]; then
  exec unshare --mount --propagation private env QUORV_BENCH_PRIVATE=1 bash "$0" "$@"
fi

build=${1:-build}
stage=$(cd "$build/stage" && pwd)
[[ -x $stage/bin/quorv-fs ]] || { echo "name_search: $stage/bin/quorv-fs not built" >&2; exit 1; }
old_stage=
if [[ -n ${BENCH_OLD_STAGE:-} ]]; then
  old_stage=$(cd "$BENCH_OLD_STAGE" && pwd)
  [[ -x $old_stage/bin/quorv-fs ]] || { echo "name_search: $old_stage/bin/quorv-fs not built" >&2; exit 1; }
fi
files=${BENCH_NAME_FILES:-100000}
small_files=${BENCH_NAME_SMALL_FILES:-$((files / 10))}
pairs=${BENCH_NAME_PAIRS:-2000}
victim_after=${BENCH_VICTIM_AFTER:-$((pairs / 2))}
attacker=${BENCH_ATTACKER_UID:-61035}
victim=${BENCH_VICTIM_UID:-61036}
rounds=${BENCH_ROUNDS:-1}
timeout=${BENCH_NAME_TIMEOUT:-900}
((pairs > 0 && victim_after > 0 && victim_after <= pairs)) || { echo "name_search: needs 0 < BENCH_VICTIM_AFTER <= BENCH_NAME_PAIRS" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/quorv-names-XXXXXX")
# The mount points below it are reached by the two users.
chmod 0755 "$work"
daemon_pid=
mnt=
cleanup() {
  set +e
  if [[ -n $mnt ]] && mountpoint -q "$mnt"; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  if [[ -n $daemon_pid ]]; then
    for _ in $(seq 1 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The steps that need several processes, other credentials or fine timing.
read -r -d '' steps <<'PY' || true
import os, random, sys, time

def prose(n, seed):
    words = ("the of and to in is that for it as with was on be by this are from or at an have not "
             "which but all were when we there can more one would so what out if about who them then "
             "some into only other time could these two may first any new like our over such made").split()
    rng = random.Random(seed)
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12)).capitalize() + ".\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]

def as_user(uid, fn):
    """Runs fn in a child with the credentials uid:uid and no groups; answers the child's pid."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            fn()
            status = 0
        except BaseException as e:
            print("name_search: uid %d: %r" % (uid, e), file=sys.stderr)
        finally:
            os._exit(status)
    return pid

def wait_ok(pid):
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.exit("name_search: a user's step failed")

def write(path, data, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
    fd = os.open(path, flags, 0o644)
    try:
        os.pwrite(fd, data, 0)
    finally:
        os.close(fd)

def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime

def settle(pid, timeout, quiet=1.0):
    """Waits until the daemon's processor time has not grown for `quiet` seconds; answers the time it
    last grew."""
    last, changed = cpu_ticks(pid), time.monotonic()
    deadline = changed + timeout
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = cpu_ticks(pid)
        if now != last:
            last, changed = now, time.monotonic()
        elif time.monotonic() - changed >= quiet:
            return changed
    sys.exit("name_search: the daemon was still busy after %d s" % timeout)

def populate(store, n, attacker, victim):
    for i in range(n):
        if i % 100 == 0:
            d = os.path.join(store, "data", "d%04d" % (i // 100))
            os.makedirs(d)
        with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
            f.write(b"stored file %d\n" % i)
    for name, uid in (("mallory", attacker), ("victim", victim)):
        home = os.path.join(store, "home", name)
        os.makedirs(home)
        os.chown(home, uid, uid)

def first_mount(mnt, pairs, attacker, victim):
    def attack_setup():
        home = os.path.join(mnt, "home/mallory")
        os.mkdir(os.path.join(home, "w"))
        os.mkdir(os.path.join(home, "keep"))
        for k in range(pairs):
            w = os.path.join(home, "w/f%05d.txt" % k)
            write(w, prose(1024, k))
            os.link(w, os.path.join(home, "keep/f%05d.txt" % k))
    def victim_setup():
        write(os.path.join(mnt, "home/victim/before.txt"), prose(16384, -1))
        write(os.path.join(mnt, "home/victim/letter.txt"), prose(16384, -2))
    for pid in (as_user(attacker, attack_setup), as_user(victim, victim_setup)):
        wait_ok(pid)

def record_files(store, rel):
    d = os.path.join(store, ".__.quorv./.root/.quarantine", rel)
    return [os.path.join(d, c + ".zqf") for c in ("naive", "pca")]

def victim_write(mnt, rel, seed, signal_r, report_w):
    """As the victim: waits for a byte on signal_r (when given), writes random bytes over its file and
    reports the monotonic time right after the close on report_w."""
    def run():
        if signal_r is not None:
            os.read(signal_r, 1)
        data = random.Random(seed).randbytes(16384)
        fd = os.open(os.path.join(mnt, rel), os.O_WRONLY)
        os.pwrite(fd, data, 0)
        os.close(fd)
        os.write(report_w, b"%.6f\n" % time.monotonic())
    return run

def latency(store, rel, report_r, timeout):
    """Reads the victim's close time, then waits for its quarantine record; answers the seconds between."""
    line = b""
    while not line.endswith(b"\n"):
        got = os.read(report_r, 64)
        if not got:
            return None
        line += got
    closed = float(line)
    paths = record_files(store, rel)
    deadline = closed + timeout
    while time.monotonic() < deadline:
        if any(os.path.exists(p) for p in paths):
            return time.monotonic() - closed
        time.sleep(0.002)
    return None

def second_mount(store, mnt, pid, pairs, victim_after, attacker, victim, timeout):
    hz = os.sysconf("SC_CLK_TCK")
    settle(pid, timeout)
    # Without the attack.
    report_r, report_w = os.pipe()
    child = as_user(victim, victim_write(mnt, "home/victim/before.txt", 1, None, report_w))
    os.close(report_w)
    quiet = latency(store, "home/victim/before.txt", report_r, timeout)
    wait_ok(child)
    os.close(report_r)
    settle(pid, timeout)

    # The attack, and the victim's write while it goes on.
    signal_r, signal_w = os.pipe()
    report_r, report_w = os.pipe()
    loop_r, loop_w = os.pipe()
    def attack():
        os.close(signal_r)
        home = os.path.join(mnt, "home/mallory")
        start = time.monotonic()
        for k in range(pairs):
            w = os.path.join(home, "w/f%05d.txt" % k)
            write(w, prose(1024, 100000 + k), os.O_WRONLY | os.O_TRUNC)
            os.unlink(w)
            if k + 1 == victim_after:
                os.write(signal_w, b"x")
        os.write(loop_w, b"%.6f\n" % (time.monotonic() - start))
    ticks = cpu_ticks(pid)
    start = time.monotonic()
    attacker_pid = as_user(attacker, attack)
    os.close(signal_w)
    os.close(loop_w)
    victim_pid = as_user(victim, victim_write(mnt, "home/victim/letter.txt", 2, signal_r, report_w))
    os.close(signal_r)
    os.close(report_w)
    during = latency(store, "home/victim/letter.txt", report_r, timeout)
    wait_ok(victim_pid)
    wait_ok(attacker_pid)
    loop_s = float(os.read(loop_r, 64))
    os.close(loop_r)
    os.close(report_r)
    busy_until = settle(pid, timeout)
    used = (cpu_ticks(pid) - ticks) / hz
    left = [p for p in range(pairs) if os.path.exists(os.path.join(store, "home/mallory/w/f%05d.txt" % p))]
    if left:
        sys.exit("name_search: %d attacked names were not removed" % len(left))
    fmt = lambda s: "none" if s is None else "%.3f" % s
    print("%s %s %.3f %.3f %.3f" % (fmt(quiet), fmt(during), 1000 * used / pairs, loop_s, busy_until - start))

globals()[sys.argv[1]](*[int(a) if a.lstrip("-").isdigit() else a for a in sys.argv[2:]])
PY

wait_mounted() {
  for _ in $(seq 1 300); do
    mountpoint -q "$1" && return 0
    sleep 0.05
  done
  echo "name_search: $1 did not mount" >&2
  return 1
}

# start_daemon <tree> <run dir>: quorv-fs of the staged tree over <run dir>/store at <run dir>/mnt.
start_daemon() {
  local tree=$1 run=$2
  QUORV_LIB_DIR="$tree/lib" QUORV_SYSCONF_DIR="$tree/etc/quorv" QUORV_DATA_DIR="$run/data" \
    QUORV_LOG_DIR="$run/log" "$tree/bin/quorv-fs" -o default_permissions "$run/store" "$run/mnt" \
    >>"$run/log/out" 2>&1 &
  daemon_pid=$!
  mnt=$run/mnt
  wait_mounted "$mnt"
}
# Unmounts and waits until the daemon has ended (it finishes its queued analysis first).
stop_daemon() {
  umount "$mnt"
  for _ in $(seq 1 $((timeout * 10))); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$daemon_pid" 2>/dev/null; then
    echo "name_search: the daemon did not end after its unmount" >&2
    return 1
  fi
  daemon_pid=
  mnt=
}

# run_once <tree> <files>: writes "<latency quiet s> <latency during the attack s> <ms per written file>
# <attacker's loop s> <daemon busy s> <audit notices for the victim's second file>" to $work/result.
run_once() {
  local tree=$1 n=$2 run=$work/run
  rm -rf "$run"
  mkdir -p "$run"/{store,mnt,data,log}
  chmod 0755 "$run/store"
  python3 -c "$steps" populate "$run/store" "$n" "$attacker" "$victim"
  start_daemon "$tree" "$run"
  python3 -c "$steps" first_mount "$run/mnt" "$pairs" "$attacker" "$victim"
  python3 -c "$steps" settle "$daemon_pid" "$timeout"
  stop_daemon
  start_daemon "$tree" "$run"
  local result notices
  result=$(python3 -c "$steps" second_mount "$run/store" "$run/mnt" "$daemon_pid" "$pairs" "$victim_after" \
    "$attacker" "$victim" "$timeout")
  stop_daemon
  notices=$(cat "$run"/log/fs.*.log 2>/dev/null | grep -c 'Suspicious file quarantined.*home/victim/letter\.txt' || true)
  echo "$result $notices" >"$work/result"
  rm -rf "$run"
}

builds=(new)
[[ -z $old_stage ]] || builds=(old new)
echo "name_search: $pairs pairs of links, the victim writes after $victim_after of them; stores of $files and $small_files files"
echo "new: $stage"
[[ -z $old_stage ]] || echo "old: $old_stage"
printf '%-5s %8s %6s %14s %14s %16s %10s %10s %7s\n' build files round "victim quiet s" "victim attack s" \
  "daemon ms/file" "attack s" "busy s" audit
for ((r = 1; r <= rounds; r++)); do
  order=("${builds[@]}")
  ((r % 2 == 0 && ${#builds[@]} == 2)) && order=(new old)
  for n in "$files" "$small_files"; do
    for b in "${order[@]}"; do
      tree=$stage
      [[ $b == old ]] && tree=$old_stage
      run_once "$tree" "$n"
      read -r quiet during per_file loop_s busy notices <"$work/result"
      printf '%-5s %8d %6d %14s %14s %16s %10s %10s %7s\n' "$b" "$n" "$r" "$quiet" "$during" "$per_file" \
        "$loop_s" "$busy" "$notices"
    done
  done
done
echo "(victim quiet/attack: seconds from the victim's close to its quarantine record, without and during the"
echo " attack; daemon ms/file: the daemon's processor time from the attack's start until it is idle, per"
echo " attacking written file; attack s: the attacker's loop; busy s: from the attack's start until the daemon"
echo " is idle; audit: audit notices of the victim's quarantine during the attack)"
