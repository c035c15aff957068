#!/usr/bin/env bash
# Installs what is missing, builds Lumbrel with warnings as errors, and runs every test.
# The tests run inside a private network namespace (loopback only, multicast enabled), so
# that nothing they send, multicast included, leaves this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The page tests' pinned Node packages, installed now: the tests themselves run without a network.
if ! node tests/page/check-install.js; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/page --no-audit --no-fund
fi

build_dir=${LUMBREL_BUILD_DIR:-build}

# Each build and test run reports how long it took (the whole command has to fit CI's limit).
timed() {
  local label=$1 start=$SECONDS
  shift
  "$@"
  echo "[time] ${label}: $((SECONDS - start)) s"
}

timed "build" cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBREL_WARNINGS_AS_ERRORS=ON
timed "build" cmake --build "$build_dir"

# --- Sanitizer builds -------------------------------------------------------------------
# The C++ suites once more under AddressSanitizer with UndefinedBehaviorSanitizer (leak
# check on), and the engine's and the runtime's suites under ThreadSanitizer. Left out: the
# suites that run Qt WebEngine or Chromium (application, end-to-end and page tests), which
# do not run under the sanitizers; the fuzzing targets, which carry their own; and the
# cross-process network tests, whose real-time checks (no dropout in 40 s) a sanitizer's
# slowdown on this machine breaks now and then. Any
# report fails the run; tests/*.supp hold the suppressions of third-party code.
asan_dir=${build_dir}-asan
asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
asan_targets=(model_tests engine_tests bridge_tests shell_tests transport_tests framesync_tests
  discovery_tests discovery_peer device_recovery_tests soak_tests)
asan_tests="^(model_tests|engine_tests|bridge_tests|shell_tests|transport_tests|framesync_tests|discovery_tests|device_recovery_tests|soak_short)\$"
timed "build-asan" cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBREL_WARNINGS_AS_ERRORS=ON \
  "-DCMAKE_C_FLAGS=${asan_flags}" "-DCMAKE_CXX_FLAGS=${asan_flags}" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
timed "build-asan" cmake --build "$asan_dir" --target "${asan_targets[@]}"

tsan_dir=${build_dir}-tsan
tsan_targets=(engine_tests transport_tests framesync_tests discovery_tests discovery_peer
  device_recovery_tests soak_tests)
tsan_tests="^(engine_tests|transport_tests|framesync_tests|discovery_tests|device_recovery_tests|soak_short)\$"
timed "build-tsan" cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBREL_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
timed "build-tsan" cmake --build "$tsan_dir" --target "${tsan_targets[@]}"
# --- end of the sanitizer builds --------------------------------------------------------

# --- Windows ----------------------------------------------------------------------------
# The runtime, the tools and their suites cross-built for Windows with MinGW-w64; they run
# under Wine below. Wine creates a program's sockets in its server process, so no server
# of this build's Wine prefix may outlive a run: the tests start theirs in their namespace.
windows_dir=${build_dir}-windows
timed "build-windows" scripts/cross-build-windows.sh "$windows_dir"
wine_dir=/usr/lib/wine
WINEPREFIX=$windows_dir/wine "$wine_dir/wineserver" -k 2>/dev/null || true

# A network namespace of their own (loopback only) and an IPC namespace of their own, so
# that the single-instance guard meets only the instances the tests start.
isolate=(unshare --net --ipc)
if [ "$(id -u)" -ne 0 ]; then
  isolate=(unshare --map-root-user --net --ipc)
fi

"${isolate[@]}" bash -euo pipefail -c '
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  rm -f "$1/soak-figures.txt" "$2/soak-figures.txt" "$3/soak-figures.txt"
  start=$SECONDS
  ctest --test-dir "$1" --output-on-failure --timeout 900
  echo "[time] tests: $((SECONDS - start)) s"

  # The sanitizer runs: the first report ends the test with an error.
  supp=$PWD/tests
  start=$SECONDS
  ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 abort_on_error=0 detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 suppressions=$supp/ubsan.supp" \
    ctest --test-dir "$2" --output-on-failure --timeout 900 -R "$4"
  echo "[time] tests under AddressSanitizer: $((SECONDS - start)) s"
  start=$SECONDS
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp/tsan.supp" \
    ctest --test-dir "$3" --output-on-failure --timeout 900 -R "$5"
  echo "[time] tests under ThreadSanitizer: $((SECONDS - start)) s"

  # The Windows build under Wine: its suites, then its tools against the Linux ones (with
  # the system Python, which has the python3-zeroconf package).
  linux=$(realpath "$1")
  windows=$(realpath "$6")
  export WINEPREFIX=$windows/wine WINEDEBUG=-all
  start=$SECONDS
  ctest --test-dir "$windows" --output-on-failure --timeout 900
  echo "[time] tests of the Windows build under Wine: $((SECONDS - start)) s"
  start=$SECONDS
  LUMBREL_TONE=$linux/lumbrel-tone LUMBREL_RECORD=$linux/lumbrel-record \
  LUMBREL_ENGINE_HOST=$linux/tests/network/lumbrel_engine_host \
  LUMBREL_WINDOWS_TONE=$windows/lumbrel-tone.exe LUMBREL_WINDOWS_RECORD=$windows/lumbrel-record.exe \
  LUMBREL_WINE=$7/wine64 PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 tests/windows/test_windows.py -v
  echo "[time] Windows tools against the Linux ones, under Wine: $((SECONDS - start)) s"
  "$7/wineserver" -k 2>/dev/null || true

  # The soak figures of the three runs (the sanitized ones only inform).
  for dir in "$1" "$2" "$3"; do
    if [ -f "$dir/soak-figures.txt" ]; then
      echo "--- $dir"
      cat "$dir/soak-figures.txt"
    fi
  done
' isolated-tests "$build_dir" "$asan_dir" "$tsan_dir" "$asan_tests" "$tsan_tests" \
  "$windows_dir" "$wine_dir"
