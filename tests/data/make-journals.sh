#!/usr/bin/env bash
# Makes the journals of two nights of a small store with the tool given, in
# a mount namespace of its own whose store and journals' directory are fresh
# tmpfs, so that nothing of the host's store or journals is reached. Run by
# hand, as root, once for each new format version, into a new directory:
# what it made before is never made again (README.md).
#   tests/data/make-journals.sh BUILD/backup-rename OUT-DIRECTORY
# OUT-DIRECTORY (made here) gets the journals, the stat of every entry of
# the store before and after each night, and what each night printed.
set -euo pipefail

if [[ ${MAKE_JOURNALS_STEP-} != inside ]]; then
  tool=$(realpath "$1")
  mkdir "$2"
  MAKE_JOURNALS_STEP=inside exec unshare --mount --propagation private \
    bash "$0" "$tool" "$(realpath "$2")"
fi
tool=$1
out=$2
store=/data/mongobackupdata
journals=/var/lib/backup-rename
mount -t tmpfs -o mode=0755 journal-pin-store "$store"
mount -t tmpfs -o mode=0700 journal-pin-journals "$journals"

root=$store/storage
odd=$root/line$'\n'break
long=t-1700000000.$(printf 'n%.0s' {1..240}) # its new name passes 255 bytes
mkdir -p "$root/db" "$root/a/b/c" "$odd"
printf 'full\n' >"$root/db/full-1700000000.tar.gz"
# Three chunks the rule gives one name: the first takes it, the other two
# are refused every night.
for chunk in 1 2 3; do printf '%s\n' "$chunk" >"$root/db/oplog-1700000000-$chunk.bson.gz"; done
printf 'nested\n' >"$root/a/b/c/x-1700003600"
printf 'long\n' >"$root/a/$long"
printf 'c1\n' >"$odd/"$'\x85'"-1700007200.log"

survey() { find "$root" -exec stat --printf '%d %i %N\n' {} + | sort -k3 >"$out/$1.stat"; }
night() {
  local status=0
  TZ=Asia/Shanghai "$tool" >"$out/$1.out" 2>"$out/$1.err" || status=$?
  echo "$status" >"$out/$1.status"
}

survey night1-before
night night1
survey night1-after
sleep 1 # the next night's id is a second later
printf 'full, the next day\n' >"$root/db/full-1700086400.tar.gz"
survey night2-before
night night2
survey night2-after
cp "$journals"/*.journal "$out/"
ls -l --time-style=+ "$journals" >"$out/journals.ls"
