# Sourced by the bench and fault-suite scripts with their arguments: sets
# $root, splits --no-install off into $install (the rest stays in $args),
# and defines prepare.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
install=1
args=()
for arg in "$@"; do
  if [[ $arg == --no-install ]]; then install=0; else args+=("$arg"); fi
done

# prepare BUILD_DIR BUILD_TYPE [PACKAGE...]: installs the Debian 12 packages
# (the build's, the test microphone's and the caller's) unless --no-install,
# then builds tavrik-mic in BUILD_DIR.
prepare() {
  local build=$1 type=$2
  shift 2
  if ((install)); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends \
      cmake g++ make pkg-config libpulse-dev libsndfile1-dev libasound2-dev \
      pulseaudio pulseaudio-utils procps python3 python3-numpy "$@" >/dev/null
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" -DTAVRIK_TESTS=OFF >/dev/null
  cmake --build "$build" --target tavrik-mic -j 2 >/dev/null
}
