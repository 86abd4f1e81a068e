#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need (as root, or through sudo).
#   install-deps.sh          everything: the three builds, sanitizers, fuzzers, wine, the tools
#   install-deps.sh --demo   only what the native build and the taskview demo need
# Does nothing when every package is already installed.
set -euo pipefail

native=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
        nlohmann-json3-dev libstb-dev)
full=("${native[@]}" clang llvm lld python3 libclang-rt-14-dev g++-multilib g++-mingw-w64-i686
      binutils-mingw-w64-i686 wine wine32:i386 qemu-system-arm gdb-multiarch)

case ${1:-} in
--demo) packages=("${native[@]}") ;;
"") packages=("${full[@]}") ;;
*)
    echo "usage: install-deps.sh [--demo]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi
echo "install-deps: installing ${missing[*]}"

if ((EUID == 0)); then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi

# wine32 is an i386 package.
for package in "${missing[@]}"; do
    if [[ $package == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${as_root[@]}" dpkg --add-architecture i386
        break
    fi
done

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
