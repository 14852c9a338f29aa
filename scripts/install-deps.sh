#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, when they are
# missing. As root it runs apt-get; otherwise it prints the command to run.
# (binutils: the tests disassemble the deliverables with objdump.)
set -euo pipefail
packages=(cmake ninja-build g++ binutils pkg-config libsndfile1-dev libcli11-dev libgtest-dev
          libgmock-dev libbenchmark-dev libcairo2-dev)
# Extra sets: "fuzz" (clang and its sanitizer runtimes), "memcheck", "bench".
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    memcheck) packages+=(valgrind) ;;
    bench) packages+=(sox) ;;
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
