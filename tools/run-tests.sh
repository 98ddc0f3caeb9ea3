#!/usr/bin/env bash
# Installs what the suite needs (as root, on Debian), then builds and runs
# every test twice: in a normal build and in an AddressSanitizer +
# UndefinedBehaviorSanitizer build; then a short run of every fuzz target, so
# that they keep building and a reader that breaks again is caught.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make libgtest-dev clang-14 libclang-rt-14-dev strace time
  libpng-dev libcairo2-dev fonts-dejavu-core libnifti2-dev nlohmann-json3-dev zlib1g-dev
  python3 python3-nibabel python3-numpy python3-pil python3-vtk9 python3-pydicom nifti-bin dcm2niix medcon
  octave liboctave-dev chromium
)
bash tools/ensure-packages.sh "${packages[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
for variant in build:OFF build-asan:ON; do
  dir=${variant%%:*}
  sanitize=${variant##*:}
  # The MATLAB plug-ins are tested in Octave: a build without it is an error here.
  cmake -S . -B "$dir" -DSUITE_SANITIZE="$sanitize" -DSUITE_REQUIRE_OCTAVE=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs")
done

bash tools/fuzz.sh 3
