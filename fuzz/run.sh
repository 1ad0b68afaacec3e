#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer into build-fuzz and runs each for the given seconds (default 30), one
# job at nice 19. Seeds come from fuzz/corpus/<name>; what the run adds goes to
# build-fuzz/corpus/<name>, so the repository's seeds stay small. A finding stops
# the script with a non-zero status and leaves the crash file in build-fuzz/fuzz.
#   fuzz/run.sh [seconds-per-target] [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-30}"
shift || true
build="${QK_FUZZ_BUILD:-$root/build-fuzz}"
cxx="${CXX:-clang++-14}"

CXX="$cxx" nice -n 19 cmake -S "$root" -B "$build" -G Ninja -DQK_FUZZ=ON -DQK_SANITIZE=ON \
  -DQK_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(sed -n 's/^qk_fuzz(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt"))
fi
nice -n 19 cmake --build "$build" -j "${QK_FUZZ_BUILD_JOBS:-1}" \
  --target $(printf '%s_fuzz ' "${targets[@]}")

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  # The key-pair builder gets the build's own generated pair as a seed; no key
  # is kept in the repository.
  if [ "$t" = pem_keypair ] && [ -d "$build/certs/generated" ]; then
    cat "$build"/certs/generated/*.pem > "$work/generated_pair" 2>/dev/null || true
  fi
  log="$build/fuzz/$t.log"
  if (cd "$build/fuzz" && nice -n 19 "./${t}_fuzz" -max_total_time="$secs" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "$t: ${runs:-?} executions, ${cov:-cov: ?}, no finding (${secs}s)"
  else
    echo "$t: FINDING, see $log"
    grep -m5 -E 'ERROR|SUMMARY|Test unit written' "$log" || true
    status=1
  fi
done
exit $status
