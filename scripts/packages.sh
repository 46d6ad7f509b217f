# The Debian packages each step needs; sourced by the scripts.
BUILD_PACKAGES=(g++ cmake make pkg-config libjsoncpp-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev util-linux abigail-tools man-db
  fuse3 libfuse3-dev)
# dpkg-buildpackage with debhelper, and lintian, which CI runs on the packages.
PACKAGE_PACKAGES=("${BUILD_PACKAGES[@]}" dpkg-dev debhelper lintian)
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev libfuzzer-14-dev cmake make pkg-config libjsoncpp-dev)
# strace counts the system calls of a load (bench/admin_scale.cc).
BENCH_PACKAGES=(g++ cmake make pkg-config libjsoncpp-dev libbenchmark-dev valgrind python3
  fuse3 libfuse3-dev strace)
FORMAT_PACKAGES=(clang-format-14 git)
