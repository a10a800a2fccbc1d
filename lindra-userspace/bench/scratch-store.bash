# Sourced by the lindra benchmark scripts: a scratch store on a 1 GiB sparse image attached to a loop
# device, its data in $WORK/data (LINDRA_DATA_DIR) and its mount point $WORK/mnt, all taken away when
# the script ends.
#   scratch_store <name>    makes $WORK (/var/tmp/<name>-XXXXXX) and attaches $LOOP
#   fill_tree <files>       writes <files> small files into 100 directories of the store at $WORK/mnt

scratch_store() {
  WORK=$(mktemp -d "/var/tmp/$1-XXXXXX")
  export LINDRA_DATA_DIR=$WORK/data
  LOOP=""
  trap scratch_cleanup EXIT
  mkdir -p "$WORK/mnt" "$LINDRA_DATA_DIR"
  truncate -s 1G "$WORK/image"
  LOOP=$(losetup -f --show "$WORK/image")
}

scratch_cleanup() {
  set +e
  mountpoint -q "$WORK/mnt" && umount "$WORK/mnt"
  for _ in $(seq 200); do pgrep -f "lindrad.*$WORK/mnt" >/dev/null || break; sleep 0.1; done
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  rm -rf "$WORK"
}

fill_tree() {
  for ((d = 0; d < 100; d++)); do mkdir "$WORK/mnt/d$d"; done
  for ((i = 0; i < $1; i++)); do echo "file $i" > "$WORK/mnt/d$((i % 100))/f$i"; done
}
