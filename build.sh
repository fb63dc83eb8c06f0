#!/usr/bin/env bash
# One entry point for newcomers and CI.
#   ./build.sh          install missing packages, build everything, run the example
#   ./build.sh test     the same set-up, then the whole test suite through ctest
#   ./build.sh asan     the suite built with AddressSanitizer + UndefinedBehaviorSanitizer
#   ./build.sh tsan     the suite built with ThreadSanitizer
#   ./build.sh bench    build and run the benchmarks of each library's bench/
#   ./build.sh fuzz     build the libFuzzer targets of each library's fuzz/ (clang)
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}

# Every Debian package the build, the tests and their peers need: one list.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libace-dev libace-ssl-dev
  libomniorb4-dev omniidl libcos4-dev
  libxerces-c-dev libxml2-dev libxml2-utils
  zlib1g-dev libboost-regex-dev libssl-dev libjsoncpp-dev uuid-dev libcurl4-openssl-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libopenjp2-7-dev libdcmtk-dev dcmtk
  libxrandr-dev xvfb
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pydicom tzdata dicom3tools openssl
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

jobs=$(nproc)
configure_and_build() {  # <build dir> [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

run_suite() {  # <build dir>
  (cd "$1" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 600)
}

install_packages
case "$mode" in
  build)
    configure_and_build build
    ./build/examples/calpeno_example
    ;;
  test)
    configure_and_build build
    run_suite build
    ;;
  asan)
    configure_and_build build-asan -DCALPENO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan
    ;;
  tsan)
    configure_and_build build-tsan -DCALPENO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
    run_suite build-tsan
    ;;
  bench)
    configure_and_build build -DCALPENO_BUILD_BENCH=ON
    if [ -d build/bench ]; then
      find build/bench -maxdepth 1 -type f -executable -name 'bench_*' -print -exec {} \;
    else
      echo "No benchmarks yet."
    fi
    ;;
  fuzz)
    # Needs clang and its fuzzer runtime: apt-get install clang libclang-rt-14-dev
    configure_and_build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCALPENO_BUILD_FUZZ=ON -DCALPENO_BUILD_TESTS=OFF
    find build-fuzz -type f -executable -name '*_fuzz_*' -print
    ;;
  *)
    echo "usage: $0 [build|test|asan|tsan|bench|fuzz]" >&2
    exit 2
    ;;
esac
