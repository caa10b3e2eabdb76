# Sourced by the scripts: installs the Debian packages given as arguments when any is missing.
tesk_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the library and the tool (LibSVM for tesk train and classify) and running the tests
# needs.
TESK_BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev libgtest-dev libsvm-dev
                     libturbojpeg0-dev libspng-dev)
TESK_TEST_PACKAGES=(python3 python3-scipy python3-numpy python3-pil libsvm-tools clang libclang-rt-14-dev netpbm)
# The Python package: its build (pybind11, the interpreter's headers), its tests and examples, and
# the offline pip install into a virtual environment that one of the tests does.
TESK_TEST_PACKAGES+=(python3-dev pybind11-dev python3-sklearn python3-pytest python3-matplotlib
                     python3-venv python3-pip python3-setuptools python3-wheel)
# tesk.dask and its tests: Dask's bags and its distributed scheduler and workers.
TESK_TEST_PACKAGES+=(python3-dask python3-distributed)
# scripts/docs.sh and its test: the reference pages of the headers and of the Python package.
TESK_TEST_PACKAGES+=(doxygen python3-sphinx)
# The test that loads the page of tesk classify --report in a headless browser.
TESK_TEST_PACKAGES+=(chromium)
TESK_BENCH_PACKAGES=(python3-skimage python3-sklearn python3-pil dataset-fashion-mnist)  # bench/recognition*.py
