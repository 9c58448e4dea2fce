#!/usr/bin/env python3
"""Power cuts at any moment, on real file systems in a QEMU guest.

Each scenario makes a small file system on the host (ext4, ext4 with
noauto_da_alloc, xfs, btrfs) with the file to rewrite, boots Debian's kernel
under QEMU (TCG) with an initramfs of busybox, the program and plguest, and
runs the program there on a dm-log-writes device. That device records every
write, flush and FUA in the order the writes complete, with marks between
them ("start", "said-done" when the success message comes, "exit-N",
"synced"). Back on the host, the log gives the disk's states that a power
cut could leave: the disk at each flush, at each mark and just before each
FUA write, with subsets of the writes not yet flushed there (all of them
when there are at most 6, else none, all but one up to 16, random ones and
some torn into 4 KiB blocks). Each state is recovered by the file system's
own code (e2fsck, or a mount that replays the log) and judged: the file
holds its old or its new content, and once the run said it was done its
new content; it has one name, its flags and its holes; its mode, owner, ACL
and extended attributes are the original's or the private ones that the
run allows in that moment; ext4 is repaired with e2fsck's status below 4.

Scenarios hold the program's syncs past a commit interval, or its calls
that change names and metadata while the guest commits on cue; others fail
the disk (dm-flakey) from the program's Nth fsync on, where the run must
give a code and keep the old content if that came before the exchange.

Two negative controls run in the place of the program: the same steps with
tr and mv and no sync, and a writer in place (the file truncated, a commit
of the file system, then the shifted bytes written into it, no copy, no
sync). The test fails unless, on every file system, the first shows
violations and the second a state that is neither the old content nor the
new, since a harness that finds nothing, or judges only the end, is no
evidence. Each scenario runs --repeat times, each with random subsets of
its own.

Python, because this is orchestration: QEMU, images, loop mounts and the
file systems' tools, with the log's binary format read through struct.

  powerloss.py --posun PATH --guest PATH --work DIR [--scratch DIR] [--jobs N]
               [--only FS] [--scenarios NAME,...] [--repeat N] [--seed N]
               [--keep DIR] [--preload LIB [--expect-violations]] [--injector LIB]
  powerloss.py --replay DIR [--scratch DIR] [--jobs N]

The random subsets of each scenario's log are drawn from --seed, a new one
each run by default, printed at the start and with every violation: the
same seed draws the same subsets from the same log. A boot's log itself
varies with the guest's timing, so a run again is no exact replay: --keep
DIR keeps each failing run there (its base image, its write log and what
the judging needs, in a directory of its own), and --replay DIR judges
those again, the same states from the same log, without a guest.
--preload LIB copies LIB into the guest and runs the program there with
LD_PRELOAD=LIB, a fault injected or a broken build made; with
--expect-violations the test passes only when the program shows some.
--injector LIB, fail-at-fsync.cc built, runs the eio scenarios, which fail
the disk from the Nth fsync on; without it they are left out.

--work keeps the kernel between runs; the images go to --scratch (default
/dev/shm). Exit status 0 when the program shows no violation and the
controls theirs on every file system; 1 otherwise; 77 when this machine cannot run it
(no root, no loop devices, a tool missing), or 1 then too when the
environment sets POSUN_POWERLOSS_REQUIRED.
"""

import argparse
import concurrent.futures
import fcntl
import glob
import hashlib
import itertools
import lzma
import os
import pickle
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
SECTOR = 512
BLOCK = 4096

# What each file system set-up needs: size, mkfs, mount options, and the
# guest commands before the mount (xfs writes its log back every 5 s, as
# ext4 and btrfs commit, so that the idle time after the run shows what an
# unsynced run leaves).
FILESYSTEMS = {
    "ext4": dict(size=64 << 20, mkfs=["mkfs.ext4", "-q", "-F"], opts="", modules=["ext4"],
                 pre=""),
    "ext4-noauto_da_alloc": dict(size=64 << 20, mkfs=["mkfs.ext4", "-q", "-F"],
                                 opts="noauto_da_alloc", modules=["ext4"], pre=""),
    "xfs": dict(size=320 << 20, mkfs=["mkfs.xfs", "-q", "-f"], opts="", modules=["xfs"],
                pre="echo 500 > /proc/sys/fs/xfs/xfssyncd_centisecs"),
    "btrfs": dict(size=160 << 20, mkfs=["mkfs.btrfs", "-q", "-f"], opts="commit=5",
                  modules=["btrfs"], pre=""),
}

OLD = b"".join(b"Line %05d: The quick brown fox jumps over the lazy dog.\n" % i
               for i in range(200))


def Shift(data, n):
    table = bytearray(range(256))
    for first in (65, 97):
        for i in range(26):
            table[first + i] = first + (i + n) % 26
    return data.translate(bytes(table))


def Acl(entries):
    """The system.posix_acl_access value for (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in entries)


# ACL tags: user_obj 1, user 2, group_obj 4, group 8, mask 16, other 32.
ACL_NOBODY = Acl([(1, 6, 0xFFFFFFFF), (2, 4, 65534), (4, 4, 0xFFFFFFFF), (16, 4, 0xFFFFFFFF),
                  (32, 4, 0xFFFFFFFF)])

# Scenarios: the file as made on the host, and the runs in the guest, each a
# shift and a mode; the content after each run follows from them.
SCENARIOS = {
    "encode": dict(content=OLD, runs=[(3, "z")]),
    "decode": dict(content=OLD, runs=[(3, "o")]),
    "large": dict(content=OLD * 800, runs=[(5, "z")]),  # about 8 MiB
    "sparse": dict(content=None, sparse=True, runs=[(1, "z")]),
    "acl-xattr": dict(content=OLD, acl=True, runs=[(7, "z")]),
    "symlink": dict(content=OLD, symlink=True, runs=[(2, "z")]),
    "leftover": dict(content=OLD, leftover=True, runs=[(4, "z")]),
    "twice": dict(content=OLD, runs=[(3, "z"), (5, "z")]),
    # Every sync call held for longer than a commit interval, so that the
    # file system commits what the run did before it: a sync that is
    # missing, or comes too late, shows.
    "held-syncs": dict(content=OLD, hold=True, runs=[(3, "z")]),
    # Every call that changes a name or metadata held 1.5 s, while the guest
    # makes the file system commit every 0.4 s (COMMIT below): the state
    # between each two of them becomes durable, so that a step that leaves
    # the name empty, or the file without its metadata, shows.
    "held-metadata": dict(content=OLD, hold_metadata=True, runs=[(3, "z")]),
    # The disk fails every write and flush from the run's first fsync on
    # (the copy's), its second (the new file's, after the exchange) or its
    # third (the directory's): the run must give a code, and keep the old
    # content where the failure came before the exchange; after an exit 0,
    # the new content. Run where --injector gives the library that does it.
    "eio-copy": dict(content=OLD, fail_at=1, failed_keeps_old=True, codes="failed",
                     runs=[(3, "z")]),
    "eio-exchanged": dict(content=OLD, fail_at=2, codes="failed", runs=[(3, "z")]),
    # A directory's fsync may find nothing left to write, and succeed.
    "eio-directory": dict(content=OLD, fail_at=3, codes="any", runs=[(3, "z")]),
}

# The calls that held-metadata holds.
METADATA_CALLS = ("rename,renameat,renameat2,unlink,unlinkat,fchmod,fchmodat,fchown,fchownat,"
                  "fsetxattr,fremovexattr,ftruncate")

# A commit on cue, of what the run did so far and not of its file's data: on
# ext4 and xfs the fsync of an unrelated file changed just before commits the
# journal up to that change; btrfs commits its transaction only at a
# syncfs, which also writes out the data that the run has not synced.
COMMIT = {"ext4": "sync /mnt/.cue", "xfs": "sync /mnt/.cue", "btrfs": "sync -f /mnt/.cue"}
# The negative controls, by the name that a job gives its kind.
CONTROLS = ("mv", "in-place")


def Run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


# ----------------------------------------------------------------- set-up

def KernelDir(work):
    """Debian's kernel, unpacked once into work: (vmlinux, modules dir)."""
    kdir = os.path.join(work, "kernel")
    done = os.path.join(kdir, "ready")
    if not os.path.exists(done):
        shutil.rmtree(kdir, ignore_errors=True)
        os.makedirs(kdir)
        debs = glob.glob("/var/cache/apt/archives/linux-image-*-amd64_*.deb")
        if not debs:
            depends = Run(["apt-cache", "depends", "linux-image-amd64"]).stdout.decode()
            names = [l.split()[1] for l in depends.splitlines()
                     if l.strip().startswith("Depends: linux-image-")]
            if not names:
                raise RuntimeError("apt knows no linux-image-amd64")
            Run(["apt-get", "download", names[0]], cwd=kdir)
            debs = glob.glob(os.path.join(kdir, "linux-image-*.deb"))
        Run(["dpkg-deb", "-x", sorted(debs)[-1], os.path.join(kdir, "x")])
        vmlinuz = glob.glob(os.path.join(kdir, "x/boot/vmlinuz-*"))[0]
        raw = open(vmlinuz, "rb").read()
        # The compressed kernel inside the bzImage: booted as an ELF with
        # PVH, it skips a slow decompression under emulation.
        start = raw.find(b"\xfd7zXZ\x00")
        elf = lzma.LZMADecompressor().decompress(raw[start:])
        open(os.path.join(kdir, "vmlinux"), "wb").write(elf)
        open(done, "w").write("")
    modules = glob.glob(os.path.join(kdir, "x/lib/modules/*"))[0]
    return os.path.join(kdir, "vmlinux"), modules


def ModuleOrder(modules_dir, wanted):
    """The .ko files for wanted, their dependencies first."""
    paths = {}
    for path in glob.glob(os.path.join(modules_dir, "kernel/**/*.ko"), recursive=True):
        paths[os.path.basename(path)[:-3].replace("_", "-")] = path

    def Depends(path):
        data = open(path, "rb").read()
        at = data.find(b"\0depends=")
        if at < 0:
            return []
        value = data[at + 9:data.index(b"\0", at + 9)].decode()
        return [d.replace("_", "-") for d in value.split(",") if d]

    order = []

    def Add(name):
        name = name.replace("_", "-")
        path = paths.get(name)
        if path is None or path in order:
            return  # built in, or added
        for dep in Depends(path):
            Add(dep)
        order.append(path)

    for name in wanted:
        Add(name)
    return order


INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /mnt /tmp /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.order); do insmod /modules/$m || echo "PL-ERROR insmod $m"; done
tr -d '\000' < /dev/vdc > /tmp/run.sh
. /tmp/run.sh
echo PL-DONE
poweroff -f
"""


def Initramfs(work, posun, guest, modules_dir, preload=None, injector=None):
    """An uncompressed cpio with busybox, the program, plguest, the modules,
    the library to preload as /preload.so and the injector as
    /injector.so."""
    root = os.path.join(work, "initramfs")
    for d in ["bin", "modules", "lib64", "lib/x86_64-linux-gnu"]:
        os.makedirs(os.path.join(root, d))
    shutil.copy("/bin/busybox", os.path.join(root, "bin/busybox"))
    shutil.copy(posun, os.path.join(root, "posun"))
    shutil.copy(guest, os.path.join(root, "bin/plguest"))
    # The system's policy for copying attributes, which leaves ACLs to the
    # program's own copy of the permissions: without it every attribute is
    # copied, ACLs among them.
    if os.path.exists("/etc/xattr.conf"):
        os.makedirs(os.path.join(root, "etc"))
        shutil.copy("/etc/xattr.conf", os.path.join(root, "etc/xattr.conf"))
    if preload:
        shutil.copy(preload, os.path.join(root, "preload.so"))
    if injector:
        shutil.copy(injector, os.path.join(root, "injector.so"))
    shutil.copy(shutil.which("strace"), os.path.join(root, "bin/strace"))
    for program in [posun, shutil.which("strace")] + [lib for lib in (preload, injector) if lib]:
        for line in Run(["ldd", program]).stdout.decode().splitlines():
            for word in line.split():
                if word.startswith("/"):
                    shutil.copy(word, os.path.join(root, word.lstrip("/")))
    # crc32c is only asked for at run time, by ext4, xfs and btrfs.
    wanted = ["virtio-pci", "virtio-blk", "dm-log-writes", "dm-flakey", "crc32c-generic",
              "crc32c-intel"]
    for fs in FILESYSTEMS.values():
        wanted += fs["modules"]
    order = ModuleOrder(modules_dir, wanted)
    for path in order:
        shutil.copy(path, os.path.join(root, "modules"))
    open(os.path.join(root, "modules.order"), "w").write(
        "\n".join(os.path.basename(p) for p in order) + "\n")
    init = os.path.join(root, "init")
    open(init, "w").write(INIT)
    os.chmod(init, 0o755)
    out = os.path.join(work, "initramfs.cpio")
    names = Run(["find", "."], cwd=root).stdout
    with open(out, "wb") as f:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names,
                       stdout=f, check=True)
    shutil.rmtree(root)
    return out


# -------------------------------------------------------------- scenarios

def Expected(scenario):
    """The file's content before the runs and after each, worked out once."""
    if "contents" not in scenario:
        contents = [scenario["original"]]
        for shift, mode in scenario["runs"]:
            contents.append(Shift(contents[-1], shift if mode == "z" else -shift))
        scenario["contents"] = contents
    return scenario["contents"]


class Mounted:
    def __init__(self, image, target, opts=""):
        self.image, self.target, self.opts = image, target, opts

    def __enter__(self):
        os.makedirs(self.target, exist_ok=True)
        cmd = ["mount", "-o", "loop" + ("," + self.opts if self.opts else ""),
               self.image, self.target]
        Run(cmd)
        return self.target

    def __exit__(self, *exc):
        # A child that another thread forks holds the file open until it
        # runs its program: the mount is busy for that moment.
        for _ in range(50):
            if subprocess.run(["umount", self.target], stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        Run(["umount", self.target])


def MakeImage(fs_name, name, scenario, image, scratch):
    fs = FILESYSTEMS[fs_name]
    with open(image, "wb") as f:
        f.truncate(fs["size"])
    # mkfs.btrfs looks at every loop device for a mount of its target, and
    # fails when one goes away under it, as others' do here all the time:
    # tried again a few times before the scenario fails.
    for tries in range(4):
        try:
            Run(fs["mkfs"] + [image])
            break
        except subprocess.CalledProcessError:
            if tries == 3:
                raise
            time.sleep(1)
    with Mounted(image, os.path.join(scratch, "mnt-setup")) as mnt:
        target = os.path.join(mnt, "f")
        if scenario.get("symlink"):
            os.makedirs(os.path.join(mnt, "d"))
            target = os.path.join(mnt, "d", "real")
            os.symlink("d/real", os.path.join(mnt, "f"))
        with open(target, "wb") as f:
            if scenario.get("sparse"):
                # Data, a hole of 2 MiB, data, and a hole at the end.
                f.write(OLD)
                f.seek(2 << 20, 1)
                f.write(OLD)
                f.truncate(f.tell() + (1 << 20))
            else:
                f.write(scenario["content"])
        os.chmod(target, 0o640)
        os.setxattr(target, "user.note", b"kept")
        fd = os.open(target, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("<iI", Flags(fd) | KEPT_FLAGS, 0))
        finally:
            os.close(fd)
        if scenario.get("acl"):
            os.setxattr(target, "system.posix_acl_access", ACL_NOBODY)
            os.setxattr(target, "user.second", b"also kept")
        if scenario.get("leftover"):
            with open(os.path.join(mnt, "subor.tmp"), "wb") as f:
                f.write(b"leftover from an earlier run\n")
        os.sync()
        scenario["original"] = open(target, "rb").read()
        scenario["meta"] = Meta(target)
    return scenario


# File flags (linux/fs.h): the ones the original gets, which its owner may
# set and the program keeps.
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
KEPT_FLAGS = 0x00000040 | 0x00000080  # FS_NODUMP_FL (d), FS_NOATIME_FL (A)


def Flags(fd):
    return struct.unpack("<i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8)[:4])[0]


def DataMap(fd):
    """Where the file holds data: its (start, end) regions, holes between."""
    regions, pos, size = [], 0, os.fstat(fd).st_size
    while pos < size:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            break  # only a hole is left
        pos = os.lseek(fd, start, os.SEEK_HOLE)
        regions.append((start, pos))
    return regions


def Meta(path):
    st = os.stat(path)
    attrs = {}
    for key in os.listxattr(path):
        attrs[key] = os.getxattr(path, key)
    fd = os.open(path, os.O_RDONLY)
    try:
        flags, regions = Flags(fd) & KEPT_FLAGS, DataMap(fd)
    finally:
        os.close(fd)
    return dict(mode=st.st_mode & 0o7777, uid=st.st_uid, gid=st.st_gid, attrs=attrs,
                links=st.st_nlink, flags=flags, regions=regions)


def GuestScript(fs_name, scenario, control, preload=False):
    """The guest's commands; control is None for the program, or one of
    CONTROLS."""
    fs = FILESYSTEMS[fs_name]
    lines = ["plguest log /dev/vda /dev/vdb || echo PL-ERROR log"]
    if fs["pre"]:
        lines.append(fs["pre"])
    opts = "-o " + fs["opts"] if fs["opts"] else ""
    device = "/dev/dm-0"
    if scenario.get("fail_at"):
        # The file system on a flakey device over the log, which logs only
        # the writes that passed.
        lines.append("plguest flakey /dev/dm-0 || echo PL-ERROR flakey")
        device = "/dev/dm-1"
    lines.append(f"mount -t {fs_name.split('-')[0]} {opts} {device} /mnt || echo PL-ERROR mount")
    lines.append("cd /mnt && plguest mark start")
    for shift, mode in scenario["runs"]:
        if control:
            n = shift if mode == "z" else -shift
            src = "abcdefghijklmnopqrstuvwxyz"
            rot = src[n % 26:] + src[:n % 26]
            name = "d/real" if scenario.get("symlink") else "f"
            shift_cmd = f"tr '{src}{src.upper()}' '{rot}{rot.upper()}' < {name}"
            if control == "mv":
                # The same steps as the program's, without a sync.
                lines.append(f"{shift_cmd} > subor.tmp && mv subor.tmp {name}; rc=$?")
            else:
                # The new bytes over the old ones, in place: the file is
                # truncated, the file system commits (a syncfs, while the
                # file holds no data to write), as it does at any moment
                # of a slow rewrite, and the bytes are written.
                lines.append(f"{shift_cmd} > /tmp/new && : > {name} && sync -f {name}"
                             f" && cat /tmp/new >> {name}; rc=$?")
        else:
            hold = ("strace -f -o /dev/null -e trace=fsync,fdatasync,sync_file_range "
                    "-e inject=fsync,fdatasync,sync_file_range:delay_enter=6000000 "
                    if scenario.get("hold") else "")
            if scenario.get("hold_metadata"):
                hold = (f"strace -f -o /dev/null -e trace={METADATA_CALLS} "
                        f"-e inject={METADATA_CALLS}:delay_enter=1500000 ")
                commit = COMMIT[fs_name.split("-")[0]]
                lines.append(f"touch /tmp/cue; (while [ -e /tmp/cue ]; do echo x >> /mnt/.cue;"
                             f" {commit}; plguest mark cue; sleep 0.4; done) &")
            # The success message marked as it comes; the exit status is the
            # program's.
            program = "env LD_PRELOAD=/preload.so /posun" if preload else "/posun"
            if scenario.get("fail_at"):
                program = f"env LD_PRELOAD=/injector.so PL_FAIL_AT={scenario['fail_at']} /posun"
            lines.append(f"{{ printf 'f\\n{shift}\\n{mode}\\n\\n' | {hold}{program};"
                         " echo $? > /tmp/rc; } | { grep -q zakodovany &&"
                         " plguest mark said-done; cat > /dev/null; }; rc=$(cat /tmp/rc)")
            if scenario.get("hold_metadata"):
                lines.append("rm /tmp/cue; wait")
        lines.append('echo "PL-EXIT $rc"; plguest mark "exit-$rc"')
    lines += ["sleep 6", "sync", "plguest mark synced", "cd /", "umount /mnt"]
    return ("\n".join(lines) + "\n").encode()


def Boot(kernel, initrd, data, log, script, timeout=300):
    with open(log, "wb") as f:
        f.truncate(512 << 20)
    script_disk = log + ".script"
    with open(script_disk, "wb") as f:
        f.write(script.ljust((len(script) // SECTOR + 1) * SECTOR, b"\0"))
    cmd = ["qemu-system-x86_64", "-accel", "tcg,thread=multi", "-cpu", "max", "-smp", "1",
           "-m", "512", "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
           "-kernel", kernel, "-initrd", initrd,
           "-append", "console=ttyS0 mitigations=off tsc=reliable no_timer_check quiet panic=-1",
           "-drive", f"file={data},format=raw,if=virtio,cache=unsafe",
           "-drive", f"file={log},format=raw,if=virtio,cache=unsafe",
           "-drive", f"file={script_disk},format=raw,if=virtio,readonly=on"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, timeout=timeout).stdout.decode(errors="replace")
    if "PL-DONE" not in out or "PL-ERROR" in out:
        raise RuntimeError("the guest failed:\n" + out[-3000:])
    return [int(l.split()[1]) for l in out.splitlines() if l.startswith("PL-EXIT")]


# ------------------------------------------------------------ the log

FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


def ReadLog(path):
    """The log's entries: ("write", offset, data, fua), ("flush",), ("mark", text)."""
    with open(path, "rb") as f:
        magic, version, count, sectorsize = struct.unpack("<QQQI", f.read(28))
        if magic != 0x6A736677736872:
            raise RuntimeError("no dm-log-writes log")
        entries = []
        at = sectorsize
        while True:
            f.seek(at)
            head = f.read(sectorsize)
            if len(head) < 32:
                break
            sector, sectors, flags, datalen = struct.unpack("<QQQQ", head[:32])
            if flags == 0 and sectors == 0 and sector == 0 and datalen == 0:
                break
            at += sectorsize
            if flags & MARK:
                entries.append(("mark", head[32:32 + datalen].decode()))
                continue
            if flags & DISCARD:
                entries.append(("discard", sector * SECTOR, sectors * SECTOR))
                continue
            # A flush makes the writes before it durable, not its own data.
            if flags & FLUSH:
                entries.append(("flush",))
            if sectors:
                data = f.read(sectors * SECTOR)
                at += sectors * SECTOR
                entries.append(("write", sector * SECTOR, data, bool(flags & FUA)))
        return entries


def Apply(image, writes):
    with open(image, "r+b") as f:
        for offset, data in writes:
            f.seek(offset)
            f.write(data)


def Torn(writes, rng):
    """The writes cut into 4 KiB blocks, a random part of them."""
    blocks = []
    for offset, data in writes:
        for i in range(0, len(data), BLOCK):
            blocks.append((offset + i, data[i:i + BLOCK]))
    return [b for b in blocks if rng.random() < 0.5]


def CrashStates(entries, seed):
    """(label, writes to apply after the base, allowed index, failed) for each
    state.

    The states are built against the disk as logged from the start; the
    index counts the runs that had said they were done before the moment of
    the cut, and failed tells whether one had ended with an error."""
    rng = random.Random(seed)
    durable = []   # writes known on the disk
    pending = []   # written since the last flush, on the disk or not
    exits = 0
    said = False  # the run now ending said that it was done
    failed = False  # a run has ended with an error
    started = False
    states = []
    for entry in entries:
        kind = entry[0]
        if kind == "mark":
            text = entry[1]
            if text == "start":
                started = True
            elif text == "said-done":
                # The run said that the file holds its new content: from here
                # on it must, as after its exit 0.
                exits += 1
                said = True
            elif text == "exit-0":
                exits += 0 if said else 1
                said = False
            elif text.startswith("exit-"):
                failed = True
            elif text == "synced":
                break
            if started:
                states += Around(durable, pending, exits, failed, rng, text)
            continue
        if kind == "write":
            if entry[3] and started:
                # A cut just before a FUA write completed: the plain writes
                # before it may be on the disk or not, it is not.
                states += Around(durable, pending, exits, failed, rng, "fua")
            (durable if entry[3] else pending).append((entry[1], entry[2]))
        elif kind == "discard":
            pass  # a discarded range may read as before
        elif kind == "flush":
            if started:
                states += Around(durable, pending, exits, failed, rng, "flush")
            durable += pending
            pending = []
    return states


def Around(durable, pending, exits, failed, rng, label):
    base = list(durable)
    out = [(label + " all", base + pending, exits, failed)]
    if not pending:
        return out
    if len(pending) <= 6:
        for n in range(len(pending)):
            for subset in itertools.combinations(pending, n):
                out.append((f"{label} {n} of {len(pending)}", base + list(subset), exits, failed))
    else:
        # None of them, all but one of them where they are few, and random
        # subsets, some torn into blocks.
        out.append((f"{label} none of {len(pending)}", base, exits, failed))
        if len(pending) <= 16:
            for i in range(len(pending)):
                out.append((f"{label} all but {i} of {len(pending)}",
                            base + pending[:i] + pending[i + 1:], exits, failed))
        for i in range(8):
            subset = [w for w in pending if rng.random() < 0.5]
            out.append((f"{label} random {i}", base + subset, exits, failed))
        for i in range(4):
            out.append((f"{label} torn {i}", base + Torn(pending, rng), exits, failed))
    return out


# ----------------------------------------------------------- the verdict

def Judge(fs_name, scenario, image, mnt, exits, failed=False):
    """Recovers the image and returns a violation, or None."""
    if fs_name.startswith("ext4"):
        rc = subprocess.run(["e2fsck", "-fy", image], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
        if rc >= 4:
            return f"e2fsck gave {rc}"
        opts = "ro"
    elif fs_name == "xfs":
        opts = "nouuid"
    else:
        opts = ""
    try:
        with Mounted(image, mnt, opts):
            path = os.path.join(mnt, "d/real" if scenario.get("symlink") else "f")
            if not os.path.exists(path):
                return "torn: the file is missing"
            content = open(path, "rb").read()
            meta = Meta(path)
            if scenario.get("symlink") and not os.path.islink(os.path.join(mnt, "f")):
                return "the link is gone"
    except subprocess.CalledProcessError as e:
        return "the file system does not mount: " + e.stdout.decode(errors="replace")[-200:]
    contents = Expected(scenario)
    allowed = contents[exits:]
    if failed and scenario.get("failed_keeps_old"):
        # The run failed before the exchange: the old content stays.
        allowed = contents[:1]
    if content not in allowed:
        what = "old" if content == contents[0] else f"{len(content)} other bytes"
        # Neither the old content nor any new one: the kind of state that
        # only a cut in the middle of the rewrite leaves.
        torn = "torn: " if content not in contents else ""
        return f"{torn}after {exits} exit 0 the file holds {what}"
    orig = scenario["meta"]
    if (meta["uid"], meta["gid"]) != (orig["uid"], orig["gid"]):
        return "owner changed"
    if meta["links"] != 1:
        return f"the file has {meta['links']} names"
    if meta["flags"] != orig["flags"]:
        return f"file flags {meta['flags']:#x} instead of {orig['flags']:#x}"
    if meta["regions"] != orig["regions"]:
        return f"data at {meta['regions']} instead of {orig['regions']}"
    user_attrs = {k: v for k, v in meta["attrs"].items() if k.startswith("user.")}
    orig_user = {k: v for k, v in orig["attrs"].items() if k.startswith("user.")}
    if user_attrs != orig_user:
        return f"attributes {sorted(user_attrs)} instead of {sorted(orig_user)}"
    acl = meta["attrs"].get("system.posix_acl_access")
    orig_acl = orig["attrs"].get("system.posix_acl_access")
    if meta["mode"] == orig["mode"]:
        if acl != orig_acl:
            return "the ACL changed"
    elif exits == len(contents) - 1:
        # Once the last run has said it is done, the file has its own mode.
        return f"after the last exit 0 mode {meta['mode']:o} instead of {orig['mode']:o}"
    elif meta["mode"] != orig["mode"] & ~0o077:
        # Private in that moment, during a run: the old file narrowed, the
        # new one 0600.
        return f"mode {meta['mode']:o} instead of {orig['mode']:o}"
    return None


def Tag(fs_name, name, control, repeat):
    """A run's name, for its scratch directory and where it is kept."""
    return f"{fs_name}-{name}-{repeat}" + (f"-{control}" if control else "")


def BootScenario(job):
    """Makes the scenario's image, runs the guest, and finds the states."""
    fs_name, name, control, repeat, kernel, initrd, work, run_seed, preload = job
    scenario = dict(SCENARIOS[name])
    tag = Tag(fs_name, name, control, repeat)
    scratch = os.path.join(work, tag)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    base = os.path.join(scratch, "base.img")
    MakeImage(fs_name, name, scenario, base, scratch)
    data = os.path.join(scratch, "data.img")
    Run(["cp", "--sparse=always", base, data])
    log = os.path.join(scratch, "log.img")
    codes = Boot(kernel, initrd, data, log, GuestScript(fs_name, scenario, control, preload))
    entries = ReadLog(log)
    os.unlink(data)
    seed = int(hashlib.sha256(f"{run_seed}-{tag}".encode()).hexdigest()[:8], 16)
    return dict(fs=fs_name, name=name, control=control, codes=codes, scenario=scenario,
                base=base, log=log, scratch=scratch, tag=tag, seed=seed,
                states=CrashStates(entries, seed), violations=[])


# What a kept run holds besides its images: enough to judge it again.
KEPT = ("fs", "name", "control", "codes", "scenario", "tag", "seed")


def Keep(run, keep):
    """Keeps a failing run's base image and log under keep; returns where."""
    where = os.path.join(keep, run["tag"])
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    for image in ("base", "log"):
        Run(["cp", "--sparse=always", run[image], os.path.join(where, image + ".img")])
    with open(os.path.join(where, "run.pickle"), "wb") as f:
        pickle.dump({key: run[key] for key in KEPT}, f)
    return where


def Replay(args):
    """Judges each run kept under args.replay again; 0 when none fails."""
    top = os.path.abspath(args.replay)
    kept = sorted(os.path.dirname(p) for p in glob.glob(os.path.join(top, "*", "run.pickle")))
    if os.path.exists(os.path.join(top, "run.pickle")):
        kept = [top]
    if not kept:
        print(f"no kept run in {top}")
        return 2
    scratch = tempfile.mkdtemp(prefix="posun-replay-", dir=args.scratch)
    failed = False
    try:
        for where in kept:
            with open(os.path.join(where, "run.pickle"), "rb") as f:
                run = pickle.load(f)
            run.update(base=os.path.join(where, "base.img"), scratch=scratch)
            states = CrashStates(ReadLog(os.path.join(where, "log.img")), run["seed"])
            violations = JudgeStates(run, 0, states)
            failed = failed or bool(violations)
            print(f"{where}: exit {run['codes']} images {len(states)} "
                  f"violations {len(violations)}")
            for v in sorted(violations):
                print(f"    {v}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


def JudgeStates(run, first, states):
    """Rebuilds and judges states, numbered from first; their violations."""
    violations = []
    for n, (label, writes, exits, failed) in enumerate(states, first):
        image = os.path.join(run["scratch"], f"state-{n}.img")
        Run(["cp", "--sparse=always", run["base"], image])
        Apply(image, writes)
        verdict = Judge(run["fs"], run["scenario"], image,
                        os.path.join(run["scratch"], f"mnt-{n}"), exits, failed)
        if verdict:
            violations.append(f"{label}: {verdict}")
        os.unlink(image)
    return violations


def Chunks(run):
    """The states in parts to judge at once: btrfs's one after another,
    since its copies of one file system share an id that it mounts once."""
    size = len(run["states"]) if run["fs"] == "btrfs" else 8
    for first in range(0, len(run["states"]), max(size, 1)):
        yield first, run["states"][first:first + size]


def Main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--posun")
    parser.add_argument("--guest")
    parser.add_argument("--work")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--scratch", default="/dev/shm")
    parser.add_argument("--only", help="one file system set-up")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each scenario")
    parser.add_argument("--scenarios", help="the scenarios to run, by name, comma-separated")
    parser.add_argument("--seed", type=int, help="draw the random states from this seed")
    parser.add_argument("--keep", help="keep each failing run's images here")
    parser.add_argument("--replay", help="judge the runs kept here again, with no guest")
    parser.add_argument("--preload", help="a library for the program to run with in the guest")
    parser.add_argument("--injector", help="fail-at-fsync.cc built, for the eio scenarios")
    parser.add_argument("--expect-violations", action="store_true",
                        help="pass only when the program shows violations")
    args = parser.parse_args()
    if not args.replay and not (args.posun and args.guest and args.work):
        parser.error("--posun, --guest and --work are needed, or --replay")

    skip = 1 if os.environ.get("POSUN_POWERLOSS_REQUIRED") else SKIP
    if os.geteuid() != 0:
        print("SKIP: loop mounts need root")
        return skip
    for tool in ["qemu-system-x86_64", "cpio", "mkfs.xfs", "mkfs.btrfs", "e2fsck", "busybox"]:
        if shutil.which(tool) is None and not os.path.exists("/bin/" + tool):
            print(f"SKIP: {tool} is missing (bash tools/setup.sh powerloss)")
            return skip
    if not os.path.exists("/dev/loop-control"):
        print("SKIP: no loop devices")
        return skip
    if args.replay:
        return Replay(args)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    started = time.time()
    scratch = tempfile.mkdtemp(prefix="posun-powerloss-", dir=args.scratch)
    if not CanLoopMount(scratch):
        shutil.rmtree(scratch, ignore_errors=True)
        print("SKIP: a loop mount is refused here")
        return skip
    kernel, modules = KernelDir(work)
    try:
        return Check(args, kernel,
                     Initramfs(scratch, args.posun, args.guest, modules, args.preload,
                               args.injector),
                     scratch, started)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def CanLoopMount(scratch):
    """True when this machine lets a file system image be loop-mounted."""
    image = os.path.join(scratch, "probe.img")
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    try:
        Run(["mkfs.ext4", "-q", "-F", image])
        with Mounted(image, os.path.join(scratch, "probe")):
            pass
        return True
    except subprocess.CalledProcessError:
        return False
    finally:
        os.unlink(image)


def Output(e):
    """What a failed step said: a tool's output, or the error itself."""
    if isinstance(e, subprocess.CalledProcessError):
        said = (e.stdout or b"").decode(errors="replace").strip()[-1500:]
        return f"{' '.join(map(str, e.cmd))} gave {e.returncode}: {said}"
    return str(e)[-3000:]


def FailedRun(job, e):
    """A scenario whose boot failed, as a run with that one violation."""
    fs_name, name, control, repeat, _, _, work, _, _ = job
    tag = Tag(fs_name, name, control, repeat)
    return dict(fs=fs_name, name=name, control=control, codes=[], scenario=SCENARIOS[name],
                scratch=os.path.join(work, tag), tag=tag, states=[],
                violations=[f"the scenario failed: {Output(e)}"], broken=True)


def CodesWrong(run):
    """True when the run's exit statuses are not what its scenario asks:
    0 each, or, where the disk fails, a code each ("failed") or either."""
    expected = run["scenario"].get("codes", "zero")
    if expected == "any":
        return False
    return any((c == 0) == (expected == "failed") for c in run["codes"])


def Check(args, kernel, initrd, scratch, started):
    fss = [args.only] if args.only else list(FILESYSTEMS)
    names = args.scenarios.split(",") if args.scenarios else [
        name for name in SCENARIOS if args.injector or not SCENARIOS[name].get("fail_at")]
    unknown = [name for name in names if name not in SCENARIOS]
    if unknown:
        print(f"no such scenario: {', '.join(unknown)} (one of: {', '.join(SCENARIOS)})")
        return 2
    if not args.injector and any(SCENARIOS[name].get("fail_at") for name in names):
        print("the eio scenarios need --injector")
        return 2
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"seed {seed}", flush=True)
    preload = bool(args.preload)
    jobs = [(fs, name, None, n, kernel, initrd, scratch, seed, preload)
            for n in range(args.repeat) for fs in fss for name in names]
    jobs += [(fs, "encode", control, 0, kernel, initrd, scratch, seed, False) for fs in fss
             for control in CONTROLS]
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        boots = {pool.submit(BootScenario, job): job for job in jobs}
        judging = {}
        for done in concurrent.futures.as_completed(boots):
            try:
                run = done.result()
            except Exception as e:  # a tool or the guest failed: this scenario fails
                run = FailedRun(boots[done], e)
            results.append(run)
            for first, states in Chunks(run):
                judging[pool.submit(JudgeStates, run, first, states)] = run
        for done in concurrent.futures.as_completed(judging):
            try:
                judging[done]["violations"] += done.result()
            except Exception as e:
                judging[done]["violations"].append(f"judging failed: {Output(e)}")
    for result in sorted(results, key=lambda r: r["tag"]):
        result["images"] = len(result["states"])
        kind = result["control"] or "program"
        failing = not result["control"] and (result["violations"] or CodesWrong(result))
        kept = (f", kept in {Keep(result, args.keep)}"
                if failing and args.keep and not result.get("broken") else "")
        shutil.rmtree(result["scratch"], ignore_errors=True)
        print(f"{result['fs']:22} {result['name']:10} {kind:8} exit {result['codes']} "
              f"images {result['images']:4} violations {len(result['violations'])}{kept}")
        for v in sorted(result["violations"])[:3]:
            print(f"    {v} (seed {seed})")

    failed = False
    caught_anywhere = False
    print(f"\n{'file system':22} {'scenarios':>9} {'images':>7} {'violations':>10} "
          f"{'mv: images':>10} {'violations':>10} {'in place: images':>16} {'torn':>5}")
    for fs in fss:
        mine = [r for r in results if r["fs"] == fs and not r["control"]]
        mv = [r for r in results if r["fs"] == fs and r["control"] == "mv"]
        in_place = [r for r in results if r["fs"] == fs and r["control"] == "in-place"]
        bad = sum(len(r["violations"]) for r in mine)
        mv_bad = sum(len(r["violations"]) for r in mv)
        torn = sum(v.split(": ", 1)[1].startswith("torn: ") for r in in_place
                   for v in r["violations"])
        print(f"{fs:22} {len(mine):9} {sum(r['images'] for r in mine):7} {bad:10} "
              f"{sum(r['images'] for r in mv):10} {mv_bad:10} "
              f"{sum(r['images'] for r in in_place):16} {torn:5}")
        caught = bad or any(CodesWrong(r) for r in mine)
        caught_anywhere = caught_anywhere or caught
        if not mv_bad or not torn or (caught and not args.expect_violations):
            failed = True
    # A scenario that could not run is no evidence either way.
    if any(r.get("broken") for r in results):
        failed = True
    if args.expect_violations and not caught_anywhere:
        failed = True
    print(f"\n{time.time() - started:.0f} s")
    if args.expect_violations:
        print("FAILED: the broken build passed" if failed and not caught_anywhere else
              "FAILED" if failed else "passed: the broken build is caught")
    else:
        print("FAILED" if failed else
              "passed: no violation, and the controls show theirs and torn states")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(Main())
