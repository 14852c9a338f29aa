#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, when they are
# missing. As root it runs apt-get; otherwise it prints the command to run.
# (binutils: the tests disassemble the deliverables with objdump.)
set -euo pipefail
packages=(cmake ninja-build g++ binutils pkg-config libsndfile1-dev libcli11-dev libgtest-dev
          libgmock-dev libbenchmark-dev libcairo2-dev)
# The plug-ins: LV2 headers, the resampler for rates above 65535 Hz, the
# VST3 and CLAP headers (dpf-source) and libjack for quadfx-live; the
# headphone monitor: SOFA responses (libmysofa ships the MIT KEMAR set) and FFTW.
packages+=(lv2-dev libsoxr-dev dpf-source libjack-jackd2-dev libmysofa-dev libfftw3-dev)
# Hosts the tests run the plug-ins in: the LV2 tools, JACK with jalv, and
# ardour (ardour7-lua, ardour7-export and its own LV2 plug-ins), which runs
# headless without its recommended packages. dpf-source builds the VST3
# plug-in the Ardour test loads.
packages+=(sordi lilv-utils lv2file jackd2 jalv libjack-jackd2-dev ardour ardour-lv2-plugins dpf-source)
# The plug-in window: Xlib (libx11-dev) under cairo; its tests run it on a
# virtual X server (xvfb, xauth), drive the pointer (xdotool) and take
# screenshots (imagemagick's import).
packages+=(libx11-dev xvfb xauth xdotool imagemagick)
# Audacity (its scripting module is in the package), run on the same virtual display.
packages+=(audacity)
# Extra sets: "fuzz" (clang and its sanitizer runtimes), "memcheck", "bench".
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    memcheck) packages+=(valgrind) ;;
    bench) packages+=(sox swh-lv2) ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks whether to raise real-time limits; the live tests need no such limits.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
