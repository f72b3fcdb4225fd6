#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and fuzzes each for a few seconds (FUZZ_SECONDS,
# default 3): fuzz_smoke.sh SOURCE_DIR OUT_DIR. Skips (77) only where clang's libFuzzer runtime
# is missing; scripts/setup installs it.
set -uo pipefail
src=$1
out=$2
seconds=${FUZZ_SECONDS:-3}
mkdir -p "$out"
cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "SKIP: clang++-16 is not installed (scripts/setup installs clang-16 and libclang-rt-16-dev)"
  exit 77
fi
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$out/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" 2>"$out/probe.log"; then
  echo "SKIP: clang's libFuzzer runtime is missing (package libclang-rt-16-dev, installed by scripts/setup):"
  head -3 "$out/probe.log"
  exit 77
fi
make --no-print-directory -C "$src/fuzz" build OUT="$out" -j2 >"$out/build.log" 2>&1 || {
  tail -30 "$out/build.log"
  exit 1
}
make --no-print-directory -C "$src/fuzz" run OUT="$out" FUZZ_SECONDS="$seconds"
