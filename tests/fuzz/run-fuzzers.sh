#!/usr/bin/env bash
# Builds the parsers' libFuzzer targets with clang (address and undefined-behaviour
# sanitizers), runs each over its seed corpus (tests/fuzz/corpus/<Target>/) and the inputs
# that once broke it (tests/fuzz/regressions/<Target>/), then fuzzes it for a share of the
# given number of seconds (default 60, split evenly).
# Usage: run-fuzzers.sh BUILD_FOLDER [SECONDS]
# An input that fails is kept as BUILD_FOLDER/fuzz/<Target>-crash-*; once the fault is
# fixed, copy it into tests/fuzz/regressions/<Target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?build folder}/fuzz
seconds=${2:-60}
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root")

targets=(FuzzAudioWire FuzzDnsMessage FuzzMappingFile)
clang++ "${flags[@]}" "$here/FuzzAudioWire.cpp" "$root/ndi/transport/AudioWire.cpp" \
  "$root/model/Utf8Text.cpp" \
  -o "$out/FuzzAudioWire"
clang++ "${flags[@]}" "$here/FuzzDnsMessage.cpp" "$root/ndi/discovery/DnsMessage.cpp" \
  -o "$out/FuzzDnsMessage"
# The mapping-file reader lives beside the Qt-based file access and checks the routing's
# limits with the model; Qt Core links in uninstrumented, which the sanitizers allow.
read -r -a qt <<<"$(pkg-config --cflags --libs Qt6Core)"
clang++ "${flags[@]}" -fPIC \
  "$here/FuzzMappingFile.cpp" "$root/persistence/MappingFile.cpp" \
  "$root/model/RoutingLimits.cpp" "$root/model/Utf8Text.cpp" "${qt[@]}" \
  -o "$out/FuzzMappingFile"

share=$(( seconds / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1
for target in "${targets[@]}"; do
  seeds=("$here/corpus/$target")
  [ -d "$here/regressions/$target" ] && seeds+=("$here/regressions/$target")
  options=(-max_len=65536 -rss_limit_mb=1024 -timeout=10 -artifact_prefix="$out/$target-")

  # Every kept input once: the seeds and every regression input must pass as they are.
  "$out/$target" "${options[@]}" -runs=0 "${seeds[@]}" >"$out/$target-seeds.log" 2>&1 \
    || { tail -40 "$out/$target-seeds.log"; echo "$target: a kept input fails"; exit 1; }
  grep -E "INITED" "$out/$target-seeds.log" | tail -1 || true

  # Then new inputs, starting from those; what it finds goes to the build folder only.
  mkdir -p "$out/$target-corpus"
  "$out/$target" "${options[@]}" -max_total_time="$share" "$out/$target-corpus" "${seeds[@]}" \
    >"$out/$target.log" 2>&1 || { tail -40 "$out/$target.log"; exit 1; }
  grep -E "^Done|#[0-9]+.*DONE" "$out/$target.log" | tail -1 || true
  echo "$target: no failure in $share s"
done
