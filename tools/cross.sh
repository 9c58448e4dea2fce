#!/usr/bin/env bash
# Builds posun with its tests for another Debian architecture and runs the
# quick round of the tests there: under qemu-user, or for i386 on this
# machine itself.
#
#   bash tools/cross.sh ARCH [CTEST_ARGUMENT...]   (default: -LE slow)
#
# ARCH is arm64, armhf, armel, i386, ppc64el, s390x, mips64el or riscv64.
# The build is in build-ARCH. Installs the cross compiler and qemu-user
# (tools/setup.sh cross), adds ARCH to dpkg's architectures so that apt can
# fetch its packages, and unpacks the libraries that posun and its tests
# link (libacl, libattr, libedit and what it needs, GoogleTest) from ARCH's
# packages into build-ARCH-root. They are unpacked there rather than
# installed, since the archive may hold ARCH's C library at another version
# than this machine's (Debian 12's s390x has no security updates), and
# installed packages of one library must all be the same version; the cross
# compiler brings a C library of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: tools/cross.sh ARCH [CTEST_ARGUMENT...]}
shift
ctest_args=("$@")
((${#ctest_args[@]})) || ctest_args=(-LE slow)

# Each architecture's GNU triplet, qemu-user's name for it (none for i386,
# which this machine runs) and where its programs look for their loader.
case $arch in
  arm64) triplet=aarch64-linux-gnu qemu=aarch64 loader=/lib/ld-linux-aarch64.so.1 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=arm loader=/lib/ld-linux-armhf.so.3 ;;
  armel) triplet=arm-linux-gnueabi qemu=arm loader=/lib/ld-linux.so.3 ;;
  i386) triplet=i386-linux-gnu qemu= loader=/lib/ld-linux.so.2 ;;
  ppc64el) triplet=powerpc64le-linux-gnu qemu=ppc64le loader=/lib64/ld64.so.2 ;;
  s390x) triplet=s390x-linux-gnu qemu=s390x loader=/lib/ld64.so.1 ;;
  mips64el) triplet=mips64el-linux-gnuabi64 qemu=mips64el loader=/lib64/ld.so.1 ;;
  riscv64) triplet=riscv64-linux-gnu qemu=riscv64 loader=/lib/ld-linux-riscv64-lp64d.so.1 ;;
  *) echo "cross.sh: no architecture '$arch'" >&2; exit 2 ;;
esac
[ "$arch" != "$(dpkg --print-architecture)" ] || { echo "cross.sh: $arch is this machine's own" >&2; exit 2; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
compiler=g++-12-multilib
[ -z "$qemu" ] || compiler=g++-$triplet
bash tools/setup.sh cross
if ! dpkg-query -W -f='${Status}' "$compiler" 2>/dev/null | grep -q 'install ok installed'; then
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$compiler"
fi
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "cross.sh: adding $arch to dpkg's architectures, to fetch its packages"
  "${as_root[@]}" dpkg --add-architecture "$arch"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
fi

# The programs of ARCH run through binfmt_misc, as the tests start them.
if [ -n "$qemu" ]; then
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    "${as_root[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  "${as_root[@]}" update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || true
  [ -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ] ||
    { echo "cross.sh: qemu-$qemu is not registered with binfmt_misc" >&2; exit 1; }
fi

root=$PWD/build-$arch-root
packages=(libacl1 libacl1-dev libattr1 libattr1-dev libedit2 libedit-dev libbsd0 libmd0 libtinfo6
  libgtest-dev)
if [ ! -e "$root/.complete" ]; then
  rm -rf "$root"
  mkdir -p "$root/debs"
  # As root, apt's own user could not write the directory; nothing is run.
  sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$root/debs" && apt-get download -q "${sandbox[@]}" "${packages[@]/%/:$arch}")
  for deb in "$root"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$root/debs"
  touch "$root/.complete"
fi

# The programs of ARCH, the tests that CMake lists at build time among them,
# find their loader where ARCH's C library would put it (a link to the cross
# compiler's, made once, as installing that library would), the C library
# below the cross compiler's directory, and libedit's in the unpacked root.
# (qemu's own prefix, QEMU_LD_PREFIX, would also turn every open of "/" into
# one of the prefix.) This machine's programs pass over libraries of another
# architecture in the path.
library_path=$root/lib/$triplet:$root/usr/lib/$triplet
if [ -n "$qemu" ]; then
  if [ ! -e "$loader" ]; then
    echo "cross.sh: linking $loader to the cross compiler's"
    "${as_root[@]}" ln -sfn "/usr/$triplet$loader" "$loader"
  fi
  library_path=/usr/$triplet/lib:$library_path
fi
export LD_LIBRARY_PATH=$library_path

build=build-$arch
cmake -S . -B "$build" --toolchain cmake/linux-cross.cmake -DPOSUN_CROSS_ARCH="$arch" \
  -DPOSUN_CROSS_ROOT="$root" -DPOSUN_TESTS=ON -DPOSUN_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
file -b "$build/posun"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure "${ctest_args[@]}"
