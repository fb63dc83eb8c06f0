#!/usr/bin/env bash
# One entry point for newcomers and CI.
#   ./build.sh          install missing packages, build everything, run the example
#   ./build.sh test     the same set-up, then the whole test suite through ctest
#   ./build.sh asan     the suite built with AddressSanitizer + UndefinedBehaviorSanitizer
#   ./build.sh tsan     the suite built with ThreadSanitizer
#   ./build.sh bench    build and run the benchmarks of each library's bench/
#   ./build.sh fuzz     build the libFuzzer targets of each library's fuzz/ (clang)
#   ./build.sh install [PREFIX]
#                       build only the libraries, programs and package files (no tests,
#                       no benchmarks) and install them into PREFIX (default /opt/calpeno)
#   ./build.sh abi [record]
#                       the libraries with full debug information (the suite's build/
#                       where it has them, else the libraries alone in build-abi),
#                       installed into a prefix beside that build; their exported
#                       interface checked against cmake/abi (record: write the record
#                       of a library whose record is missing or of an older SONAME)
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}

# Every Debian package the build, the tests and their peers need: one list.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache lld
  libace-dev libace-ssl-dev
  libomniorb4-dev omniidl libcos4-dev
  libxerces-c-dev libxml2-dev libxml2-utils
  zlib1g-dev libboost-regex-dev libssl-dev libjsoncpp-dev uuid-dev libcurl4-openssl-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libopenjp2-7-dev libopenjp2-tools libjpeg-turbo-progs libdcmtk-dev dcmtk
  libopenjph-dev openjph-tools
  libxrandr-dev xvfb
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pydicom python3-pil tzdata iproute2 util-linux
  libsqlite3-dev
  openssl libxerces-c-samples nginx-light curl
  dicom3tools xorriso btrfs-progs
  abigail-tools
)

# Installs what is missing: as root directly, otherwise through sudo without
# ever waiting for a password (sudo -n). A user who cannot do either is told
# the exact command and the script ends with status 2. Another package
# manager at work (a second build.sh, an unattended upgrade) holds Debian's
# package locks: apt waits up to 20 minutes for them, saying so, instead of
# failing at once.
install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200)
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      apt=(sudo -n "${apt[@]}")
    else
      echo "Missing Debian packages. Install them as root, then run $0 again:" >&2
      echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
      exit 2
    fi
  fi
  echo "Installing: ${missing[*]}"
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq "${missing[@]}"
}

jobs=$(nproc)
# The compiler cache is shared by every build folder of this tree (build/,
# build-install/, the package test's): paths below the tree are hashed relative
# to the build folder, and the build folder itself is not hashed.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# CI (CI=true) builds with warnings as errors. The libraries keep their full
# debug information there too (the test programs carry line tables only in
# every build): the ABI check reads its types from the suite's own build
# instead of building every library a second time.
# The tree's own builds (build, test, bench, install) compile the libraries as
# unity builds (CALPENO_UNITY_LIBRARIES): a cold build is mostly the libraries'
# header reading, and what CI tests is then what a newcomer builds and
# installs. The package test's install build runs with the same options, so
# its units are the tree's and the compiler cache serves it. The sanitizer
# builds compile every file on its own, which also shows a file that builds
# only thanks to a neighbour in its unit.
common_options=()
[ "${CI:-}" = true ] && common_options+=(-DCALPENO_WERROR=ON)
unity=(-DCALPENO_UNITY_LIBRARIES=ON)
configure_and_build() {  # <build dir> [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${common_options[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
}

run_suite() {  # <build dir>
  (cd "$1" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 600)
}

install_packages
case "$mode" in
  build)
    configure_and_build build "${unity[@]}"
    ./build/examples/calpeno_example
    ;;
  test)
    configure_and_build build "${unity[@]}"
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
    configure_and_build build "${unity[@]}" -DCALPENO_BUILD_BENCH=ON
    # The benchmark programs CMake listed (not the programs a benchmark starts
    # itself, nor the modules beside them), each to its end: any that fails
    # fails the mode, named with its status.
    if [ -f build/bench/programs ]; then
      mapfile -t programs < build/bench/programs
      failed=()
      for program in "${programs[@]}"; do
        echo "== build/bench/$program"
        "build/bench/$program" < /dev/null || failed+=("$program (status $?)")
      done
      if ((${#failed[@]})); then
        echo "Benchmarks that failed: ${failed[*]}" >&2
        exit 1
      fi
    else
      echo "No benchmarks yet."
    fi
    ;;
  install)
    # The libraries alone: no test suites, benchmarks or fuzz targets are built.
    # CALPENO_INSTALL_BUILD_DIR moves the build folder (the package test uses a
    # scratch one).
    prefix=${2:-/opt/calpeno}
    dir=${CALPENO_INSTALL_BUILD_DIR:-build-install}
    configure_and_build "$dir" "${unity[@]}" -DCALPENO_BUILD_TESTS=OFF -DCALPENO_BUILD_BENCH=OFF -DCALPENO_BUILD_FUZZ=OFF
    cmake --install "$dir" --prefix "$prefix"
    ;;
  abi)
    # The libraries with the type information libabigail reads, installed;
    # then the exported interface of every library against its record
    # (cmake/check_abi.py says what fails). CI runs it after the suite, whose
    # build/ carries the libraries' full debug information: that build is
    # brought up to date and installed, not built again. Without such a
    # build/ (a plain checkout, or one configured with
    # CALPENO_DEBUG_INFO=lines), the libraries alone are built in build-abi,
    # as a user who wants only the libraries builds them. The installed
    # libraries are the same either way: the test suites' durability seam
    # changes no exported interface.
    action=${2:-check}
    [[ $action == check || $action == record ]] || { echo "usage: $0 abi [record]" >&2; exit 2; }
    if grep -qx 'CALPENO_DEBUG_INFO:STRING=full' build/CMakeCache.txt 2>/dev/null &&
       grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' build/CMakeCache.txt; then
      dir=build
      echo "abi: the libraries of build/ (full debug information)"
      cmake --build "$dir" -j "$jobs"
    else
      dir=build-abi
      echo "abi: the libraries alone, built in build-abi/"
      configure_and_build "$dir" "${unity[@]}" -DCALPENO_DEBUG_INFO=full \
        -DCALPENO_BUILD_TESTS=OFF -DCALPENO_BUILD_BENCH=OFF -DCALPENO_BUILD_FUZZ=OFF
      test_programs=$(find "$dir" -type f -executable -name '*_tests')
      if [ -n "$test_programs" ]; then
        echo "the libraries-alone build built test programs: $test_programs" >&2
        exit 1
      fi
    fi
    rm -rf "$dir/abi-prefix"
    cmake --install "$dir" --prefix "$dir/abi-prefix" > /dev/null
    python3 cmake/check_abi.py "$action" "$dir/abi-prefix" cmake/abi
    ;;
  fuzz)
    # clang and its fuzzer runtime; every library is built with ASan, UBSan and
    # coverage (CALPENO_BUILD_FUZZ), not only the targets.
    PACKAGES=(clang libclang-rt-14-dev)
    install_packages
    configure_and_build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCALPENO_BUILD_FUZZ=ON -DCALPENO_BUILD_TESTS=OFF
    find build-fuzz -type f -executable \( -name '*_fuzz_*' -o -name 'fuzz_*' \) -print
    ;;
  *)
    echo "usage: $0 [build|test|asan|tsan|bench|fuzz|install [PREFIX]|abi [record]]" >&2
    exit 2
    ;;
esac
