#!/usr/bin/env bash
# Builds the parsers' libFuzzer targets with clang and runs each for the given number of
# seconds (default 20). Usage: run-fuzzers.sh BUILD_FOLDER [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?build folder}/fuzz
seconds=${2:-20}
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root/ndi" -I"$root/ndi/discovery")

clang++ "${flags[@]}" "$here/FuzzAudioWire.cpp" "$root/ndi/transport/AudioWire.cpp" \
  -o "$out/fuzz_audio_wire"
targets=(fuzz_audio_wire)
if [ -f "$here/FuzzDnsMessage.cpp" ]; then
  clang++ "${flags[@]}" "$here/FuzzDnsMessage.cpp" "$root/ndi/discovery/DnsMessage.cpp" \
    -o "$out/fuzz_dns_message"
  targets+=(fuzz_dns_message)
fi

for target in "${targets[@]}"; do
  mkdir -p "$out/$target-corpus"
  "$out/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=1024 \
    "$out/$target-corpus" 2>"$out/$target.log" || { tail -40 "$out/$target.log"; exit 1; }
  grep -E "^Done|#[0-9]+.*DONE" "$out/$target.log" | tail -1 || true
  echo "$target: no failure in $seconds s"
done
