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
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_WARNINGS_AS_ERRORS=ON
cmake --build "$build_dir"

# The engine's tests once more, built with ThreadSanitizer.
tsan_dir=${build_dir}-tsan
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build "$tsan_dir" --target engine_tests

isolate=(unshare --net)
if [ "$(id -u)" -ne 0 ]; then
  isolate=(unshare --map-root-user --net)
fi

"${isolate[@]}" bash -euo pipefail -c '
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  ctest --test-dir "$1" --output-on-failure --timeout 900
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir "$2" --output-on-failure --timeout 900 -R "^engine_tests\$"
' isolated-tests "$build_dir" "$tsan_dir"
