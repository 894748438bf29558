#!/usr/bin/env bash
# Installs what is missing, checks the folders' dependencies against their READMEs, then
# builds and runs the whole test suite twice: a normal (optimised) build in build/release
# and an AddressSanitizer + UndefinedBehaviorSanitizer build in build/asan; last a
# ThreadSanitizer build in build/tsan of the tests whose code runs threads of its own (the
# PKI library's and the server's). Warnings are errors in every build. Exits non-zero on
# any failure.
#
# The test programs' own sources are built without optimisation (QEL_TEST_OPTIMIZATION; the
# code they test keeps its build type's): they were half of each build's compile time, most of
# it spent optimising what GoogleTest's assertions expand to. The sanitizer builds leave out
# the benchmarks, which no test runs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

tools/check-layers.py --self-test
tools/check-layers.py

jobs=$(nproc)
# Some tests mostly wait (on child processes, pcscd, sockets): two more at once than there
# are cores keeps the cores busy.
test_jobs=$((jobs + 2))

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DQEL_WERROR=ON -DQEL_TEST_OPTIMIZATION=-O0 "$@"
}

run_suite() {
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQEL_BUILD_BENCH=OFF)
run_suite build/asan "${sanitized[@]}" -DQEL_SANITIZE=ON

# ThreadSanitizer: only the test programs of tests/pki (label pki) and tests/qelwyr (label
# server), those of the soft tokens, the IPC bridge (pipe, interface, dispatcher), the card
# watch of the CSP interface, the stand-in's library table and the allocator's accounts
# (blocks freed on other threads), to keep CI short.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
tsan_targets=()
for test in tests/pki/*Test.cpp; do tsan_targets+=("pki_$(basename "$test" .cpp)"); done
for test in tests/qelwyr/*Test.cpp; do tsan_targets+=("server_$(basename "$test" .cpp)"); done
tsan_targets+=(tokens_SoftCertInterfaceTest tokens_QelKeyStoreInterfaceTest tokens_KeyStoreFileTest)
tsan_targets+=(util_IpcPipeTest tokens_IpcInterfaceTest tokens_QelgaccTest)
tsan_targets+=(tokens_CspInterfaceCardTest wincrypt_SystemLibrariesTest crypto_AllocationAccountTest)
configure build/tsan "${sanitized[@]}" -DQEL_SANITIZE_THREAD=ON
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
ctest --test-dir build/tsan --output-on-failure -j "$test_jobs" --timeout 600 -L '^(pki|server)$'
ctest --test-dir build/tsan --output-on-failure -j "$test_jobs" --timeout 600 \
  -R '^(SoftCert|SoftCertWatch|KeyStore|KeyStoreFile|IpcPipeTest|IpcInterfaceTest|QelgaccTest|CspCardTest|SystemLibraries|AllocationAccount|AllocationAccountTls)\.'

echo "All tests passed in the three builds."
