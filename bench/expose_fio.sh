#!/usr/bin/env bash
# fio through an exposed virtual drive against fio on one member's backing
# file, in the same run, with the same engine (libaio) and queue depths:
# 1 MiB sequential write and read (depth 8), 4 KiB random read at depth 1
# and 32, for a RAID0 and a RAID5 of four drives.
#
#   bench/expose_fio.sh [BUILD_DIR]     (default: build)
#
# The programs run in the background, where a shell ignores SIGINT for them:
# they are ended with SIGTERM.
# Both targets use --direct=1 where their file system takes it; the table
# says which did. Needs /dev/fuse, fio and a build of zemra_server,
# zemractl and zemra-hostsim. Everything lives in a temporary folder that is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
server="$PWD/$build/zemraserver/service/zemra_server"
ctl="$PWD/$build/zemractl/zemractl"
hs="$PWD/$build/hostsim/zemra-hostsim"
for b in "$server" "$ctl" "$hs"; do
  [[ -x $b ]] || { echo "missing $b: build first" >&2; exit 2; }
done
command -v fio >/dev/null || { echo "fio is not installed (scripts/deps)" >&2; exit 2; }

runtime="${ZEMRA_BENCH_SECONDS:-8}"
work="$(mktemp -d /tmp/zemra_expose_bench.XXXXXX)"
server_pid="" expose_pid=""
cleanup() {
  [[ -n $expose_pid ]] && kill -TERM "$expose_pid" 2>/dev/null && wait "$expose_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  fusermount3 -u -q "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# MiB/s or IOPS of one fio run: NAME FILE RW BS DEPTH DIRECT
measure() {
  local file=$2 rw=$3 bs=$4 depth=$5 direct=$6
  fio --name="$1" --filename="$file" --rw="$rw" --bs="$bs" --iodepth="$depth" \
      --ioengine=libaio --direct="$direct" --size=1G --runtime="$runtime" --time_based \
      --output-format=terse --terse-version=3 2>/dev/null |
    awk -F';' -v rw="$rw" '{
      if (rw ~ /read/) { bw = $7; iops = $8 } else { bw = $48; iops = $49 }
      if (rw ~ /^rand/) printf "%.0f IOPS\n", iops; else printf "%.0f MiB/s\n", bw / 1024 }'
}

# 1 when fio can open FILE with O_DIRECT, else 0.
direct_ok() {
  fio --name=probe --filename="$1" --rw=read --bs=4k --size=4k --direct=1 --ioengine=psync \
    >/dev/null 2>&1 && echo 1 || echo 0
}

run_mode() {
  local mode=$1
  local host="$work/$mode/host" pf="$work/$mode/pf" port=$((50100 + RANDOM % 800))
  mkdir -p "$pf/Vazerazuro"/{conf,logs,l10n,bin} "$work/mnt"
  cp l10n/en-us.json "$pf/Vazerazuro/l10n/"
  "$hs" create "$host" --nvme 4 --size 4G >/dev/null
  export ZEMRA_HOST="$host" ProgramFiles="$pf"
  "$server" debug -p "$port" >"$work/$mode/server.out" 2>&1 &
  server_pid=$!
  local n=nqn.2024-01.io.zemra:sim:nvme
  for _ in $(seq 100); do
    "$ctl" version --daemon-port "$port" >/dev/null 2>&1 && break
    sleep 0.2
  done
  sleep 1
  "$ctl" create pd ${n}0 ${n}1 ${n}2 ${n}3 --daemon-port "$port" 2>/dev/null
  "$ctl" create dg "$mode" 0 1 2 3 --daemon-port "$port" 2>/dev/null
  "$ctl" create vd 0 2GiB --daemon-port "$port" 2>/dev/null
  "$hs" expose "$host" "$work/mnt" 2>"$work/$mode/expose.out" &
  expose_pid=$!
  for _ in $(seq 100); do [[ -e $work/mnt/dg0-vd0 ]] && break; sleep 0.1; done
  [[ -e $work/mnt/dg0-vd0 ]] || { cat "$work/$mode/expose.out" >&2; exit 1; }

  local vd="$work/mnt/dg0-vd0" raw="$host/disks/nvme0.img"
  local dvd draw
  dvd=$(direct_ok "$vd")
  draw=$(direct_ok "$raw")
  echo "$mode of 4 drives (exposed file --direct=$dvd, member's backing file --direct=$draw)"
  printf '  %-28s %14s %14s\n' "test" "exposed" "raw member"
  local tests=("seq write 1M qd8:write:1M:8" "seq read 1M qd8:read:1M:8"
               "rand read 4k qd1:randread:4k:1" "rand read 4k qd32:randread:4k:32")
  local t name rw bs depth i
  local -a exposed=() member=()
  for t in "${tests[@]}"; do
    IFS=: read -r name rw bs depth <<<"$t"
    exposed+=("$(measure vd "$vd" "$rw" "$bs" "$depth" "$dvd")")
  done
  # The member's file is written only after the drive's figures are taken.
  for t in "${tests[@]}"; do
    IFS=: read -r name rw bs depth <<<"$t"
    member+=("$(measure raw "$raw" "$rw" "$bs" "$depth" "$draw")")
  done
  for i in "${!tests[@]}"; do
    printf '  %-28s %14s %14s\n' "${tests[$i]%%:*}" "${exposed[$i]}" "${member[$i]}"
  done
  kill -TERM "$expose_pid"; wait "$expose_pid" || true; expose_pid=""
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
}

echo "cores: $(nproc); fio $(fio --version); ${runtime}s per test"
run_mode RAID0
run_mode RAID5
