#!/usr/bin/env bash
# Set-up, build and run for a Debian machine. Usage: ./build.sh run | ./build.sh test
# Safe to run again: packages already present are not reinstalled and builds are incremental.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  liblo-dev liblo-tools libpng-dev
  libegl-dev libopengl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  qt6-base-dev fonts-dejavu-core locales xvfb openbox)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

JOBS=$(nproc)

configure_and_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_fuzzers() {  # dir, seconds
  local dir=$1 seconds=$2 pids=() status=0
  mkdir -p "$dir/corpus"
  for exe in "$dir"/fuzz/fuzz_*; do
    [ -x "$exe" ] || continue
    local name=${exe##*/fuzz_}
    local work="$dir/corpus/$name"
    mkdir -p "$work"
    echo "fuzz $name for ${seconds}s"
    "$exe" -max_total_time="$seconds" -max_len=65535 -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" "fuzz/corpus/$name" >"$dir/fuzz_$name.log" 2>&1 &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
      echo "fuzz ${entry#*:} FAILED"; tail -n 60 "$dir/fuzz_${entry#*:}.log"; status=1
    else
      grep -E 'stat::number_of_executed_units' "$dir/fuzz_${entry#*:}.log" | sed "s/^/${entry#*:}: /" || true
    fi
  done
  return $status
}

case "${1:-}" in
  run)
    install_packages
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    shift
    exec build/release/larkspire "$@"
    ;;
  test)
    # Tests never touch the user's real settings; `run` keeps them where the program looks.
    if [ -z "${LARKSPIRE_DEFAULTS:-}" ]; then
      settings_dir=$(mktemp -d)
      trap 'rm -rf "$settings_dir"' EXIT
      export LARKSPIRE_DEFAULTS="$settings_dir/defaults.json"
    fi
    install_packages
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLARKSPIRE_SANITIZE=ON -DLARKSPIRE_BENCH=OFF
    configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPIRE_TSAN=ON -DLARKSPIRE_BENCH=OFF
    configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPIRE_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    run_fuzzers build/fuzz "${FUZZ_SECONDS:-60}"
    echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    # The leak checker's guess at the dynamic TLS blocks of this glibc can be wrong for threads of
    # the GL driver; it then scans a bogus range and crashes after the tests passed (about 1 run
    # in 40 of a rendering test under load). Static TLS, stacks and the heap are still scanned.
    ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
      ctest --test-dir build/sanitize --output-on-failure -j "$JOBS" --timeout 600
    echo "== threaded tests under ThreadSanitizer"
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir build/tsan --output-on-failure -j "$JOBS" --timeout 600 -L threaded
    echo "== tests"
    ctest --test-dir build/release --output-on-failure -j "$JOBS" --timeout 600
    ;;
  *)
    echo "usage: $0 run [args] | $0 test" >&2
    exit 2
    ;;
esac
