#!/usr/bin/env bash
# Schedule file server and send-file client over loopback, beside socat
# copying the same bytes over TCP in the same run:
#   upload and download of a 1 MB schedule-sized file (the schedule tool of
#   tests/addons against the server polled every 20 ms as the system thread
#   does, and polled back to back), and a 10 MB send-file transfer to the
#   file receiver of tests/addons.
# The server moves one socket operation per poll and at most 2000 bytes per
# block, so at the system thread's 20 ms its rate is near 100 kB/s.
# Usage: bench/schedule_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin
peers=$here/../tests/addons
[ -x "$bin/schedule_bench" ] || { echo "schedule_bench: $bin/schedule_bench missing; build first" >&2; exit 1; }
command -v socat >/dev/null || { echo "schedule_bench: socat missing" >&2; exit 1; }
work=$(mktemp -d)
host=127.0.78.2
key=4660
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
head -c 1000000 /dev/urandom >"$work/one.bin"
head -c 10000000 /dev/urandom >"$work/ten.bin"
mkdir -p "$work/root/data" "$work/recv"
cp "$work/ten.bin" "$work/root/data/ten.bin"
now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; print('%12.0f' % (int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2]))))" "$@"; }

socat_copy() {  # bytes file port: seconds for socat to move the file over TCP
  socat -u "TCP-LISTEN:$3,bind=$host,reuseaddr" "CREATE:$work/socat.out" &
  local rx=$!
  sleep 0.2
  local t0; t0=$(now)
  socat -u "FILE:$2" "TCP:$host:$3"
  wait $rx
  local t1; t1=$(now)
  rate "$1" "$t0" "$t1"
}

server_run() {  # poll_us: upload and download rates
  "$bin/schedule_bench" server "$work/root" $host $key "$1" &
  local srv=$!
  pids+=($srv)
  sleep 0.3
  local t0 t1 t2
  t0=$(now)
  /usr/bin/python3 "$peers/schedtool.py" --host $host --key $key --op upload --file "$work/one.bin" >/dev/null
  t1=$(now)
  /usr/bin/python3 "$peers/schedtool.py" --host $host --key $key --op download --file "$work/down.bin" >/dev/null
  t2=$(now)
  cmp -s "$work/one.bin" "$work/down.bin" || echo "schedule_bench: download differs" >&2
  kill $srv; wait $srv 2>/dev/null || true
  echo "$(rate 1000000 "$t0" "$t1") $(rate 1000000 "$t1" "$t2")"
}

read -r up20 down20 < <(server_run 20000)
read -r up0 down0 < <(server_run 0)
socat1=$(socat_copy 1000000 "$work/one.bin" 15781)

/usr/bin/python3 "$peers/filereceiver.py" --host $host --port 4781 --root "$work/recv" --user bench \
  --password bench --ready "$work/ready" >/dev/null &
receiver=$!
pids+=($receiver)
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.05; done
read -r secs state < <("$bin/schedule_bench" sendfile "$work/root" $host 4781 '\data\ten.bin')
wait $receiver 2>/dev/null || true  # it stores the file after its acknowledgement
cmp -s "$work/ten.bin" "$work/recv/bench.bin" || echo "schedule_bench: received file differs" >&2
sendrate=$(/usr/bin/python3 -c "import sys; print('%12.0f' % (10000000 / float(sys.argv[1])))" "$secs")
socat10=$(socat_copy 10000000 "$work/ten.bin" 15782)

printf '%-44s %12s\n' "bytes per second" ""
printf '%-44s %12s\n' "schedule upload 1 MB, poll 20 ms" "$up20"
printf '%-44s %12s\n' "schedule download 1 MB, poll 20 ms" "$down20"
printf '%-44s %12s\n' "schedule upload 1 MB, polled back to back" "$up0"
printf '%-44s %12s\n' "schedule download 1 MB, polled back to back" "$down0"
printf '%-44s %12s\n' "socat 1 MB" "$socat1"
printf '%-44s %12s  (state %s)\n' "send-file 10 MB" "$sendrate" "$state"
printf '%-44s %12s\n' "socat 10 MB" "$socat10"
