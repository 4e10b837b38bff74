#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build folder for a bounded time, each on a scratch copy of its
# seeds (fuzz/corpus/NAME) with its dictionary (fuzz/dict/NAME.dict) when there is one, so the
# repository is never changed. Fails when a target crashes, leaks, times out, runs out of memory
# or breaks an invariant, printing the reproducer; reproducers are kept in
# BUILD/fuzz-artifacts/NAME/.
#   scripts/fuzz.sh [BUILD]
#   FUZZ_SECONDS (default 60): time per target; FUZZ_JOBS (default 2): targets run at once
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}

shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its exit status and time go to $scratch/NAME.rc.
run_target() {
  local exe=$1 name=$2
  local corpus="$scratch/$name" artifacts="$build/fuzz-artifacts/$name"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  if [ -f "fuzz/dict/$name.dict" ]; then args+=(-dict="fuzz/dict/$name.dict"); fi
  local start rc
  start=$(date +%s)
  "$exe" "${args[@]}" "$corpus" >"$scratch/$name.log" 2>&1
  rc=$?
  echo "$rc $(( $(date +%s) - start ))" >"$scratch/$name.rc"
}

names=()
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || continue
  name=${exe##*/fuzz_}
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$exe" "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  log="$scratch/$name.log"
  read -r rc took <"$scratch/$name.rc"
  stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $name: ok in ${took}s, $runs runs, ${stats:-no stats}"
    continue
  fi
  failed+=("$name")
  echo "fuzz $name: FAILED (exit $rc) after ${took}s"
  # The report: from the first error line of the sanitizer, libFuzzer or a check to the end.
  awk '/^==[0-9]+==|^fuzz check failed|^ERROR: libFuzzer|runtime error:/{p=1} p' "$log" | tail -n 80
  for f in "$build/fuzz-artifacts/$name"/*; do
    echo "reproducer: $f  (replay: $build/fuzz/fuzz_$name $f)"
    echo "  base64: $(base64 -w0 "$f" | head -c 2000)"
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
