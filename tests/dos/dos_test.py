#!/usr/bin/env python3
"""Tests of posun.com.

  dos_test.py instructions --elf posun.elf [--objdump objdump]
      fails on any instruction that a 386 without a coprocessor lacks, or
      that faults in real mode.
  dos_test.py instructions --self-test
      fails unless that check refuses each kind of instruction it must.
  dos_test.py runs --com posun.com --checks checks.com --work DIR [--dosbox dosbox]
                   [--disk host|fat12|fat16]
      runs a table of dialogues in one DOSBox session and compares each
      run's output, exit status and files byte for byte. Drive C: is a
      directory of the host, or a FAT12 floppy or FAT16 hard-disk image made
      with mkfs.fat and read back with mtools, whose every entry is then
      compared, attributes and all.

Exit status 77 (a skip to CTest) when DOSBox (or, for an image, mkfs.fat or
mtools) is missing, unless POSUN_DOS_REQUIRED is set.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

# ---------------------------------------------------------------- instructions

# The 386's integer instructions that run in real mode, as objdump spells
# them in AT&T syntax, without their b/w/l size suffix. Conditional jumps and
# sets are matched apart. Left out: those of protected mode alone (arpl, lar,
# lsl, verr, verw, sldt, str, lldt, ltr), which fault in real mode.
I386 = set("""
aaa aad aam aas adc add and bound bsf bsr bt btc btr bts call cbtw cwtl
cwtd cltd clc cld cli clts cmc cmp cmps daa das dec div enter hlt idiv imul in
inc ins int int3 into iret ja jae jb jbe jcxz jecxz jmp lahf lcall lds lea
leave les lfs lgdt lgs lidt ljmp lmsw lock lods loop loope loopne lret
lss mov movs movsb movsw movsl movzb movzw movsbw movsbl movswl movzbw
movzbl movzwl mul neg nop not or out outs pop popa popf push pusha pushf rcl
rcr rep repz repnz ret rol ror sahf sal sar sbb scas shl shld shr shrd sgdt
sidt smsw stc std sti stos sub test fwait xchg xlat xor
""".split())
BRANCH = re.compile(r"^(?:j|call|lcall|ljmp|loop)")
# A memory operand's displacement: after an optional segment, before the
# base and index or alone.
DISPLACEMENT = re.compile(r"^(?:%[c-gs]s:)?(-?0x[0-9a-f]+|-?[0-9]+)(?:\(|$)")
CONDITION = "(?:n?(?:o|b|ae|e|z|be|a|s|p|l|ge|le|g|c|nae|nb|na|nbe|pe|po|nge|nl|ng|nle))"
JCC_SET = re.compile(rf"^(?:j{CONDITION}|set{CONDITION})$")
VECTOR_REGISTER = re.compile(r"%(?:x|y|z)mm|%mm[0-7]|%st\b|%st\(|%k[0-7]")
PREFIXES = {"addr32", "data16", "data32", "addr16", "rep", "repz", "repnz", "lock", "cs", "ds", "es", "ss"}


def allowed(mnemonic):
    if mnemonic in I386 or JCC_SET.match(mnemonic):
        return True
    return mnemonic[-1] in "bwl" and mnemonic[:-1] in I386


def operands(text):
    """The operands of an instruction's text, split at the commas that stand
    outside parentheses."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c == "("
        depth -= c == ")"
        if c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def refused(text):
    """Why an instruction, as objdump writes it, cannot run on a 386 in real
    mode, or None."""
    words = text.split(None, 1)
    while words and words[0] in PREFIXES and len(words) > 1:
        words = words[1].split(None, 1)
    mnemonic, rest = words[0], (words[1] if len(words) > 1 else "")
    if not allowed(mnemonic):
        return "not a real-mode 386 instruction"
    if VECTOR_REGISTER.search(text):
        return "a vector or coprocessor register"
    if mnemonic.startswith("nop") and rest:
        return "a long NOP (0F 1F), from the Pentium Pro on"
    if not BRANCH.match(mnemonic):
        for operand in operands(rest.split("#")[0]):
            found = DISPLACEMENT.match(operand)
            if found and int(found.group(1), 0) > 0xFFFF:
                return "an offset beyond the 64 KiB of a real-mode segment"
    return None


def check_instructions(args):
    listing = subprocess.run([args.objdump, "-d", "-m", "i8086", args.elf],
                             check=True, capture_output=True, text=True).stdout
    bad = []
    count = 0
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) < 3 or not fields[2].strip():
            continue
        count += 1
        reason = refused(fields[2])
        if reason:
            bad.append(f"{line.strip()}: {reason}")
    if count == 0:
        print("no instructions found in", args.elf)
        return 1
    for line in bad:
        print("refused:", line)
    print(f"{count} instructions, {len(bad)} refused")
    return 1 if bad else 0


# Instructions as objdump writes them: each must be refused, or allowed.
MUST_REFUSE = ["nopw   0x0(%eax,%eax,1)", "nopl   (%eax)", "arpl   %ax,%bx", "lar    %ax,%bx",
               "lsl    %ax,%bx", "verr   %ax", "verw   %ax", "sldt   %ax", "str    %ax",
               "lldt   %ax", "ltr    %ax", "mov    0x12345(%eax),%ebx",
               "addr32 mov 0x10000(%esi),%al", "movl   $0x1,%es:0x20000",
               "movaps %xmm0,%xmm1", "fld    %st(1)", "cmovne %ax,%bx", "bswap  %eax"]
MUST_ALLOW = ["nop", "mov    -0x4(%ebp),%eax", "mov    0xfffe(%bx),%al",
              "movw   %ax,%es:0x84", "addr32 mov 0x8(%esp),%eax", "calll  0x12345",
              "mov    $0x12345678,%eax", "lea    0x0(,%eax,4),%ecx", "jmp    0x1f00"]


def self_test():
    wrong = [f"allowed: {t}" for t in MUST_REFUSE if not refused(t)]
    wrong += [f"refused: {t} ({refused(t)})" for t in MUST_ALLOW if refused(t)]
    for line in wrong:
        print(line)
    print(f"{len(MUST_REFUSE) + len(MUST_ALLOW)} instructions, {len(wrong)} judged wrong")
    return 1 if wrong else 0


# ----------------------------------------------------------------------- runs

PROMPTS = b"Zada meno suboru : Ake je posunutie : Mam zakodovat, odkodovat (stlac z,o) : "
DONE = b"Subor zakodovany.\r\n"


def error_pattern(code):
    return rb"Runtime error %03d at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n" % code


def error_line(code):
    return re.compile(error_pattern(code) + rb"\Z")


def shift(data, by):
    out = bytearray(data)
    for i, c in enumerate(out):
        if 97 <= c <= 122:
            out[i] = 97 + (c - 97 + by) % 26
        elif 65 <= c <= 90:
            out[i] = 65 + (c - 65 + by) % 26
    return bytes(out)


def answers(*lines):
    return b"".join(line + b"\r\n" for line in lines)


HELLO = b"Hello, World! 123\r\n"
LETTERS = b"azAZ mnMN 09 @[`{ \x00\x1a\xff"
rng = random.Random(19)
BLOCKS = bytes(rng.randrange(256) for _ in range(100_000))  # four blocks of 32 KiB and a part


def case(name, stdin, stdout, status, before, after, dirs=(), program="POSUN.COM",
         disks=("host", "fat12", "fat16"), in_full_root=False, keys=None,
         redirect="< IN.TXT > OUT.TXT", shell_loses=0, on_labelled_floppy=False):
    """A run in a directory of its own: the files before and after it (None:
    must not exist; a pair: the bytes and the attributes, "R", "H", "S", that
    it has on an image), its input, and the output and status it must give.
    It runs on the disks named; in_full_root, in the root directory of C:,
    filled up to its last entry, where names starting with "\\" lie. With
    keys, its input is the console instead, typed as the checks program's
    "keys" puts them; redirect gives the run's standard handles otherwise. A
    file's bytes may be a pattern that they must match. On an image, the
    shell's redirection may leave shell_loses clusters lost. On a labelled
    floppy, the run is in the root of drive A:, whose volume label is
    SUBOR.TMP, and where "A:" names lie."""
    return dict(name=name, stdin=stdin, stdout=stdout, status=status, before=before,
                after=after, dirs=dirs, program=program, disks=disks, in_full_root=in_full_root,
                keys=keys, redirect=redirect, shell_loses=shell_loses,
                on_labelled_floppy=on_labelled_floppy)


def data_of(value):
    return value[0] if isinstance(value, tuple) else value


def flags_of(value):
    return value[1] if isinstance(value, tuple) else ""


IMAGES_ONLY = ("fat12", "fat16")


def cases():
    ok = PROMPTS + DONE
    table = [
        case("encode", answers(b"F.TXT", b"3", b"z", b""), ok, 0,
             {"F.TXT": HELLO}, {"F.TXT": b"Khoor, Zruog! 123\r\n"}),
        case("decode", answers(b"F.TXT", b"3", b"o", b""), ok, 0,
             {"F.TXT": b"Khoor, Zruog! 123\r\n"}, {"F.TXT": HELLO}),
        case("answer Z decodes", answers(b"F.TXT", b"1", b"Z", b""), ok, 0,
             {"F.TXT": LETTERS}, {"F.TXT": shift(LETTERS, -1)}),
        case("input ends early", b"F.TXT\r\n", ok, 0, {"F.TXT": LETTERS}, {"F.TXT": LETTERS}),
        case("empty file", answers(b"F.TXT", b"5", b"z", b""), ok, 0,
             {"F.TXT": b""}, {"F.TXT": b""}),
        case("several blocks", answers(b"F.BIN", b"-7", b"z", b""), ok, 0,
             {"F.BIN": BLOCKS}, {"F.BIN": shift(BLOCKS, -7)}),
        case("leftover scratch file", answers(b"F.TXT", b"3", b"z", b""), ok, 0,
             {"F.TXT": HELLO, "SUBOR.TMP": b"old junk" * 100},
             {"F.TXT": b"Khoor, Zruog! 123\r\n", "SUBOR.TMP": None}),
        case("file in a directory", answers(b"SUB\\G.TXT", b"1", b"z", b""), ok, 0,
             {"SUB/G.TXT": LETTERS}, {"SUB/G.TXT": shift(LETTERS, 1), "SUB/G.$$$": None},
             dirs=("SUB",)),
        case("not found", answers(b"NONE.TXT", b"3", b"z", b""), PROMPTS + b"%002", 2,
             {}, {"NONE.TXT": None, "SUBOR.TMP": None}),
        case("path not found", answers(b"NODIR\\F.TXT", b"3", b"z", b""), PROMPTS + b"%003", 3,
             {}, {"SUBOR.TMP": None}),
        case("a name of 300 bytes", answers(b"A" * 300, b"3", b"z", b""), PROMPTS + b"%003", 3,
             {}, {"SUBOR.TMP": None}),
        # Refused at once: a leftover scratch file is not even removed.
        case("a device", answers(b"NUL", b"3", b"z", b""), PROMPTS + b"%005", 5,
             {"SUBOR.TMP": b"left"}, {"SUBOR.TMP": b"left"}),
        case("a directory", answers(b"SUB", b"3", b"z", b""), PROMPTS + b"%005", 5,
             {}, {"SUBOR.TMP": None}, dirs=("SUB",)),
        case("a directory named SUBOR.TMP", answers(b"F.TXT", b"3", b"z", b""),
             PROMPTS + b"%005", 5, {"F.TXT": HELLO}, {"F.TXT": HELLO}, dirs=("SUBOR.TMP",)),
        case("the scratch file itself", answers(b"SUBOR.TMP", b"3", b"z", b""),
             PROMPTS + b"%005", 5, {"SUBOR.TMP": HELLO}, {"SUBOR.TMP": HELLO}),
        case("backup name taken", answers(b"ABCDEFGH.TXT", b"3", b"z", b""), PROMPTS + b"%005",
             5, {"ABCDEFGH.TXT": HELLO, "ABCDEFGH.$$$": b"kept"},
             {"ABCDEFGH.TXT": HELLO, "ABCDEFGH.$$$": b"kept", "SUBOR.TMP": None}),
        # With a drive and no directory, the backup's base is the name's own,
        # its first 8 bytes.
        case("backup name taken, drive typed", answers(b"C:ABCDEFGH.TXT", b"3", b"z", b""),
             PROMPTS + b"%005", 5, {"ABCDEFGH.TXT": HELLO, "ABCDEFGH.$$$": b"kept"},
             {"ABCDEFGH.TXT": HELLO, "ABCDEFGH.$$$": b"kept", "SUBOR.TMP": None}),
        # A backup name that cannot even be looked at is no free name: the run
        # stops before the pass.
        case("backup name a directory", answers(b"F.TXT", b"3", b"z", b""), PROMPTS + b"%005", 5,
             {"F.TXT": HELLO}, {"F.TXT": HELLO, "SUBOR.TMP": None}, dirs=("F.$$$",)),
        case("another drive", answers(b"D:F.TXT", b"3", b"z", b""), PROMPTS + b"%017", 17,
             {"D:F.TXT": HELLO}, {"D:F.TXT": HELLO, "SUBOR.TMP": None}),
        case("not a number", answers(b"F.TXT", b"7apples", b"z", b""),
             b"Zada meno suboru : Ake je posunutie : %106", 106, {"F.TXT": HELLO},
             {"F.TXT": HELLO, "SUBOR.TMP": None}),
        case("out of range", answers(b"F.TXT", b"32768", b"z", b""),
             b"Zada meno suboru : Ake je posunutie : %201", 201, {"F.TXT": HELLO},
             {"F.TXT": HELLO, "SUBOR.TMP": None}),
        case("decoding -32768", answers(b"F.TXT", b"-32768", b"o", b""), PROMPTS + b"%215", 215,
             {"F.TXT": HELLO}, {"F.TXT": HELLO, "SUBOR.TMP": None}),
        case("overflow at a letter", answers(b"F.TXT", b"32646", b"z", b""), PROMPTS + b"%215",
             215, {"F.TXT": b"0123 abc z tail"},
             {"F.TXT": b"0123 abc z tail", "SUBOR.TMP": shift(b"0123 abc ", 32646)}),
    ]
    # The DOS side that no dialogue reaches, through the checks program.
    for check, stdout, status in [("break", b"before the key", 255),
                                  ("held", b"held, still running", 255),
                                  ("codes", b"codes ok\r\n", 0),
                                  ("heap", b"%008", 8),
                                  ("memory", b"memory given back\r\n", 0),
                                  ("closed-in", b"closed-in ok\r\n", 0),
                                  ("closed-out", b"", 6)]:
        table.append(case(check, answers(check.encode()), stdout, status, {}, {},
                          program="CHECKS.COM"))
    # Too little memory for the run: 8 before anything is opened, and the
    # block above the program's untouched (HOLES.COM checks it, and gives
    # 99 where it was written). With more, the run holds what it needs.
    for kib in (24, 40, 60):
        table.append(case(f"{kib} KiB of memory", answers(b"F.TXT", b"3", b"z", b""), b"%008", 8,
                          {"F.TXT": HELLO, "SUBOR.TMP": b"left"},
                          {"F.TXT": HELLO, "SUBOR.TMP": b"left"},
                          program=f"HOLES.COM {kib} \\POSUN.COM"))
    table.append(case("100 KiB of memory", answers(b"F.TXT", b"3", b"z", b""), ok, 0,
                      {"F.TXT": HELLO}, {"F.TXT": b"Khoor, Zruog! 123\r\n"},
                      program="HOLES.COM 100 \\POSUN.COM"))
    # A standard handle that has the named file or a leftover subor.tmp open:
    # refused before anything changes, so that no handle is left on clusters
    # that DOS gives to other files.
    refused = re.compile(re.escape(PROMPTS) + error_pattern(5))
    table += [
        case("output into SUBOR.TMP", answers(b"F.TXT", b"3", b"z", b""), b"", 5,
             {"F.TXT": HELLO}, {"F.TXT": HELLO, "SUBOR.TMP": refused},
             redirect="< IN.TXT > SUBOR.TMP"),
        case("input from SUBOR.TMP", b"", PROMPTS + b"%005", 5,
             {"F.TXT": HELLO, "SUBOR.TMP": answers(b"F.TXT", b"3", b"z", b"")},
             {"F.TXT": HELLO, "SUBOR.TMP": answers(b"F.TXT", b"3", b"z", b"")},
             redirect="< SUBOR.TMP > OUT.TXT"),
        case("output into the named file", answers(b"F.TXT", b"3", b"z", b""), b"", 5,
             {"F.TXT": HELLO}, {"F.TXT": refused}, redirect="< IN.TXT > F.TXT",
             shell_loses=1),  # DOSBox's shell empties F.TXT, leaving its cluster lost
    ]
    # The key pressed during the replacement, at each of its renames.
    table.append(case("replace", answers(b"replace", b"F.TXT"), b"", 255, {"F.TXT": HELLO},
                      {"F.TXT": b"Khoor, Zruog! 123\r\n", "SUBOR.TMP": None, "F.$$$": None},
                      program="CHECKS.COM"))
    # The renames and the delete, each written out to the disk (0Dh).
    table.append(case("order", answers(b"order", b"F.TXT"), b"56 0D 56 0D 41 0D\r\n", 0,
                      {"F.TXT": HELLO},
                      {"F.TXT": b"Khoor, Zruog! 123\r\n", "SUBOR.TMP": None, "F.$$$": None},
                      program="CHECKS.COM"))
    # A DOS before 3.30 fails the commit call: the run goes on. And the named
    # file is shut to other writers where SHARE is loaded.
    table.append(case("a DOS without the commit call", answers(b"no-commit", b"F.TXT"),
                      b"replaced\r\n", 0, {"F.TXT": HELLO},
                      {"F.TXT": b"Khoor, Zruog! 123\r\n", "SUBOR.TMP": None, "F.$$$": None},
                      program="CHECKS.COM"))
    table.append(case("deny write", answers(b"deny-write", b"F.TXT"), b"shut to writers\r\n", 0,
                      {"F.TXT": HELLO}, {"F.TXT": HELLO, "SUBOR.TMP": b"Khoor, Zruog! 123\r\n"},
                      program="CHECKS.COM"))
    # The copy's rename fails: the file goes back under its name.
    table.append(case("rename fails", answers(b"rename-fails", b"F.TXT"), b"%005", 5,
                      {"F.TXT": HELLO},
                      {"F.TXT": HELLO, "SUBOR.TMP": b"Khoor, Zruog! 123\r\n", "F.$$$": None},
                      program="CHECKS.COM"))
    # A wildcard is refused before anything is opened: DOS would open the
    # first match and take the pattern itself for every later step.
    for typed in (b"*.TXT", b"?.TXT", b"F.*", b"SUBOR.TM?"):
        files = {"F.TXT": HELLO, "SUBOR.TMP": b"left"}
        table.append(case(f"wildcard {typed.decode()}", answers(typed, b"3", b"z", b""),
                          PROMPTS + b"%003", 3, files, files))
    # A NAME.$$$ is its own backup name: it takes NAME.$$1, and is refused
    # where that is taken.
    table += [
        case("a file named like a backup", answers(b"F.$$$", b"3", b"z", b""), ok, 0,
             {"F.$$$": HELLO}, {"F.$$$": b"Khoor, Zruog! 123\r\n", "F.$$1": None}),
        case("its backup name taken", answers(b"F.$$$", b"3", b"z", b""), PROMPTS + b"%005", 5,
             {"F.$$$": HELLO, "F.$$1": b"kept"},
             {"F.$$$": HELLO, "F.$$1": b"kept", "SUBOR.TMP": None}),
    ]
    # A volume label named SUBOR.TMP, which DOSBox's attribute call reports
    # as a file of that name: no leftover, and nothing created beside it.
    table.append(case("a volume label named SUBOR.TMP", answers(b"F.TXT", b"3", b"z", b""),
                      PROMPTS + b"%005", 5, {"A:F.TXT": HELLO},
                      {"A:F.TXT": HELLO, "A:SUBOR.TMP": None, "A:F.$$$": None},
                      disks=IMAGES_ONLY, on_labelled_floppy=True))
    # A full root directory: the run stops, and the file is as it was.
    table.append(case("a full root directory", answers(b"F.TXT", b"3", b"z", b""),
                      PROMPTS + b"%002", 2, {"\\F.TXT": HELLO},
                      {"\\F.TXT": HELLO, "\\F.$$$": None, "\\SUBOR.TMP": None},
                      disks=IMAGES_ONLY, in_full_root=True))
    # Attributes, which only an image keeps: a read-only file or leftover is
    # refused and stays; hidden and system stay with the new content.
    encoded = b"Khoor, Zruog! 123\r\n"
    table += [
        case("a read-only file", answers(b"F.TXT", b"3", b"z", b""), PROMPTS + b"%005", 5,
             {"F.TXT": (HELLO, "R")}, {"F.TXT": (HELLO, "R")}, disks=IMAGES_ONLY),
        case("a read-only leftover", answers(b"F.TXT", b"3", b"z", b""), PROMPTS + b"%005", 5,
             {"F.TXT": HELLO, "SUBOR.TMP": (b"left", "R")},
             {"F.TXT": HELLO, "SUBOR.TMP": (b"left", "R")}, disks=IMAGES_ONLY),
        case("hidden and system", answers(b"F.TXT", b"3", b"z", b""), ok, 0,
             {"F.TXT": (HELLO, "HS")}, {"F.TXT": (encoded, "HS")}, disks=IMAGES_ONLY),
        case("hidden", answers(b"F.TXT", b"3", b"z", b""), ok, 0,
             {"F.TXT": (HELLO, "H")}, {"F.TXT": (encoded, "H")}, disks=IMAGES_ONLY),
    ]
    # Under a DOS older than 3.10 the run ends with 1 before it does anything.
    for version, stdout, status in [("2.11", b"%001", 1), ("3.00", b"%001", 1),
                                    ("3.10", b"started\r\n", 0), ("5.00", b"started\r\n", 0)]:
        table.append(case(f"DOS {version}", answers(b"version", version.encode()), stdout,
                          status, {}, {}, program="CHECKS.COM"))
    # A disk without room for the copy (which DOSBox's images cannot show:
    # there writes to a full disk go over the root directory).
    table.append(case("a disk without room", answers(b"disk-full", b"F.BIN"), b"%101", 101,
                      {"F.BIN": BLOCKS}, {"F.BIN": BLOCKS, "SUBOR.TMP": b"", "F.$$$": None},
                      program="CHECKS.COM"))
    # ... and where its failure was a device's, the run says which.
    table.append(case("rename fails on a device", answers(b"rename-fails-device", b"F.TXT"),
                      b"%152", 152, {"F.TXT": HELLO},
                      {"F.TXT": HELLO, "SUBOR.TMP": b"Khoor, Zruog! 123\r\n", "F.$$$": None},
                      program="CHECKS.COM"))
    # Ctrl-C typed at each prompt ends the run with 255 and the file as it
    # was: DOSBox's console raises no break at a read, but gives the key as
    # the byte 03h. (With the answers after it, so that a run that took the
    # key for a byte ends all the same.)
    table.append(case("a 03h byte from a file is a byte", answers(b"F.\x03", b"3", b"z", b""),
                      PROMPTS + b"%003", 3, {"F.TXT": HELLO}, {"F.TXT": HELLO, "SUBOR.TMP": None}))
    shown = [b"Zada meno suboru : ", b"Zada meno suboru : Ake je posunutie : ", PROMPTS]
    for keys, stdout in zip((b"F.^C|3|z|", b"F.TXT|3^C|z||", b"F.TXT|3|zz^C||"), shown):
        table.append(case(f"Ctrl-C typed: {keys.decode()}", b"", stdout, 255,
                          {"F.TXT": HELLO}, {"F.TXT": HELLO, "SUBOR.TMP": None}, keys=keys))
    # The number forms, on one file each.
    for typed, value in [(b"  7", 7), (b"+7", 7), (b"$7", 7), (b"-$1A", -26), (b"7 apples", 7),
                         (b"$FFFFFFFF", -1), (b"\r\n\r\n  5", 5), (b"32645", 32645)]:
        table.append(case(f"shift {typed!r}", answers(b"F.TXT", typed, b"z", b""), ok, 0,
                          {"F.TXT": LETTERS}, {"F.TXT": shift(LETTERS, value)}))
    return table


def run_dir(work, drive, index):
    """The host directory of run nn on a drive: work/C/Cnn is C:\\Cnn, and
    work/D/Cnn is D:\\Cnn, drive D:'s current directory during the run."""
    return os.path.join(work, drive, "C%02d" % index)


def case_path(work, index, name):
    """Where a name of the table lies on the host: C:\\Cnn\\NAME, D:NAME or
    \\NAME, in the root of C:."""
    if name.startswith("\\"):
        return os.path.join(work, "C", *name[1:].split("/"))
    if name.startswith("A:"):
        return os.path.join(work, "A", *name[2:].split("/"))
    drive, _, rest = name.rpartition(":")
    return os.path.join(run_dir(work, drive or "C", index), *rest.split("/"))


# The images: mkfs.fat's arguments, and how DOSBox mounts them. The hard
# disk has a partition table, which DOSBox reads, and 16 heads of 63
# sectors; its file system starts at the first track's end.
TRACK = 63
HEADS = 16
CYLINDERS = 68
SECTORS = TRACK * HEADS * CYLINDERS  # of 512 bytes, the hard disk's
IMAGES = {
    "fat12": dict(mkfs=["-C", "{image}", "1440"], offset=0, mount="-t floppy", root=224),
    "fat16": dict(mkfs=["--offset", str(TRACK), "-F", "16", "-h", str(TRACK), "{image}",
                        str((SECTORS - TRACK) // 2)],
                  offset=TRACK * 512, mount=f"-t hdd -size 512,{TRACK},{HEADS},{CYLINDERS}",
                  root=512),
}


def partition(image):
    """Writes a master boot record with one FAT16 partition from the end of
    the first track to the end of the disk."""
    def chs(lba):
        cylinder, head, sector = lba // (HEADS * TRACK), (lba // TRACK) % HEADS, lba % TRACK + 1
        return bytes([head, ((cylinder >> 2) & 0xC0) | sector, cylinder & 0xFF])

    entry = (bytes([0x80]) + chs(TRACK) + bytes([0x06]) + chs(SECTORS - 1) +
             struct.pack("<II", TRACK, SECTORS - TRACK))
    with open(image, "r+b") as f:
        f.write(bytes(446) + entry + bytes(48) + b"\x55\xaa")


def make_image(kind, image, tree, flags):
    """An image of kind holding the host directory tree, with the attributes
    flags gives, {"C00/F.TXT": "R"}; returns the mtools name of its drive."""
    layout = IMAGES[kind]
    if kind == "fat16":
        with open(image, "wb") as f:
            f.truncate(SECTORS * 512)
        partition(image)
    subprocess.run(["mkfs.fat", *[a.format(image=image) for a in layout["mkfs"]]],
                   check=True, capture_output=True)
    drive = f"{image}@@{layout['offset']}" if layout["offset"] else image
    entries = [os.path.join(tree, name) for name in sorted(os.listdir(tree))]
    subprocess.run(["mcopy", "-s", "-m", "-i", drive, *entries, "::/"], check=True)
    for name, letters in flags.items():
        if letters:
            subprocess.run(["mattrib", "-i", drive, *["+" + c.lower() for c in letters],
                            "::/" + name], check=True)
    return drive


def label_floppy(image, name):
    """Gives the floppy image the volume label name, 11 bytes as DOS keeps a
    name, in its root directory entry and in the boot sector (mlabel takes
    no label with spaces)."""
    subprocess.run(["mlabel", "-i", image, "::X"], check=True)
    with open(image, "r+b") as f:
        boot = f.read(512)
        f.seek(43)  # the boot sector's label, FAT12 and FAT16
        f.write(name)
        sector, reserved, fats = (int.from_bytes(boot[11:13], "little"),
                                  int.from_bytes(boot[14:16], "little"), boot[16])
        per_fat = int.from_bytes(boot[22:24], "little")
        root = (reserved + fats * per_fat) * sector
        for i in range(int.from_bytes(boot[17:19], "little")):
            f.seek(root + 32 * i)
            entry = f.read(32)
            if entry[11] == 0x08:
                f.seek(root + 32 * i)
                f.write(name)
                return
    raise RuntimeError("no volume label entry")


def read_image(drive, tree):
    """Copies every file of the image into the empty host directory tree and
    returns each one's attributes among R, H, S, by its path there."""
    shutil.rmtree(tree)
    os.makedirs(tree)
    subprocess.run(["mcopy", "-s", "-n", "-i", drive, "::/*", tree], check=True,
                   capture_output=True)
    listing = subprocess.run(["mattrib", "-i", drive, "-/", "::/"], check=True,
                             capture_output=True, text=True).stdout
    flags = {}
    for line in listing.splitlines():
        letters, _, path = line.partition("::/")
        if path:
            flags[os.path.join(tree, *path.split("/"))] = "".join(
                c for c in "RHS" if c in letters)
    return flags


def check_clusters(image, offset, may_lose):
    """What fsck.fat finds wrong with the file system at offset in image:
    any chain that is broken, shared or too long or short for its file, and
    more than may_lose clusters lost."""
    with open(image, "rb") as f:
        f.seek(offset)
        data = f.read()
    plain = image + ".fs"
    with open(plain, "wb") as f:
        f.write(data)
    check = subprocess.run(["fsck.fat", "-n", plain], capture_output=True, text=True)
    # It exits with 1 where it found anything, the shell's lost clusters too;
    # its lines tell what.
    problems = [] if check.returncode <= 1 else [f"fsck.fat -n exits with {check.returncode}"]
    for line in (check.stdout + check.stderr).splitlines():
        lost = re.match(r"Reclaimed (\d+) unused clusters? ", line)
        if lost and int(lost.group(1)) > may_lose:
            problems.append(f"{line} (the shell loses {may_lose})")
        elif not lost and line.strip() and not re.match(
                r"fsck\.fat \d|Leaving filesystem unchanged\.|.*: \d+ files, \d+/\d+ clusters", line):
            problems.append(line)
    os.remove(plain)
    return problems


def run_table(args):
    dosbox = shutil.which(args.dosbox)
    missing = [] if dosbox else ["dosbox"]
    if args.disk != "host":
        missing += [t for t in ("mkfs.fat", "mcopy", "mattrib") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: {' '.join(missing)} not installed (Debian: dosbox dosfstools mtools; "
              "tools/setup.sh dos)")
        return 1 if os.environ.get("POSUN_DOS_REQUIRED") else 77
    table = [run for run in cases() if args.disk in run["disks"]]
    shutil.rmtree(args.work, ignore_errors=True)
    c_drive = os.path.join(args.work, "C")
    os.makedirs(c_drive)
    shutil.copy(args.com, os.path.join(c_drive, "POSUN.COM"))
    shutil.copy(args.checks, os.path.join(c_drive, "CHECKS.COM"))
    shutil.copy(args.holes, os.path.join(c_drive, "HOLES.COM"))
    # The exit status comes out through a ladder of errorlevel tests, since
    # DOSBox itself always exits with 0.
    ladder = ["@echo off", "set RC=0"]
    ladder += ["if errorlevel %d set RC=%d" % (n, n) for n in range(1, 256)]
    ladder += ["echo %RC%>RC.TXT"]
    with open(os.path.join(c_drive, "RC.BAT"), "wb") as f:
        f.write("\r\n".join(ladder).encode() + b"\r\n")
    lines = ["@echo off"]
    day_back = time.time() - 86400
    for index, run in enumerate(table):
        # Each run has its directory, C:\Cnn, and D:\Cnn for another drive.
        for drive in ("C", "D"):
            base = run_dir(args.work, drive, index)
            os.makedirs(base)
            for d in run["dirs"]:
                os.makedirs(os.path.join(base, d))
        # Dated a day back, as a user's files are rarely of the run's two
        # seconds: where DOS's file table cannot be read, a standard handle
        # on a file of the same size, date, time and bytes is taken for the
        # file itself.
        made = [(case_path(args.work, index, name), data_of(data))
                for name, data in run["before"].items() if not name.startswith("A:")]
        made.append((os.path.join(run_dir(args.work, "C", index), "IN.TXT"), run["stdin"]))
        for path, data in made:
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (day_back, day_back))
        lines += ["D:", "cd \\C%02d" % index, "C:", "cd \\C%02d" % index]
        if run["keys"] is not None:
            with open(os.path.join(run_dir(args.work, "C", index), "KEYS.TXT"), "wb") as f:
                f.write(b"keys\r\n" + run["keys"] + b"\r\n")
            lines += ["\\CHECKS.COM < KEYS.TXT > NUL", "\\%s > OUT.TXT" % run["program"]]
        elif run["on_labelled_floppy"]:
            lines += ["A:", "cd \\", "C:\\%s < C:\\C%02d\\IN.TXT > C:\\C%02d\\OUT.TXT" % (
                run["program"], index, index), "C:"]
        elif run["in_full_root"]:
            lines += ["cd \\", "\\%s < C%02d\\IN.TXT > C%02d\\OUT.TXT" % (
                run["program"], index, index), "cd \\C%02d" % index]
        else:
            lines += ["\\%s %s" % (run["program"], run["redirect"])]
        lines += ["call \\RC.BAT", "cd \\"]
    lines += ["exit"]
    with open(os.path.join(c_drive, "RUN.BAT"), "wb") as f:
        f.write("\r\n".join(lines).encode() + b"\r\n")
    os.makedirs(os.path.join(args.work, "D"), exist_ok=True)
    conf = os.path.join(args.work, "dosbox.conf")
    with open(conf, "w") as f:
        f.write("[sdl]\noutput=surface\n[dosbox]\nmemsize=16\n[cpu]\ncycles=max\n"
                "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    log = os.path.join(args.work, "dosbox.log")
    mount_c = "mount c " + c_drive
    flags = None  # the attributes of an image's files, once it is read back
    if any(run["in_full_root"] for run in table):
        # Every entry of the root is taken before the run, by a few files
        # with long names, each taking one entry for its short name and one
        # for each 13 characters of its long one.
        free = IMAGES[args.disk]["root"] - len(os.listdir(c_drive))
        for n in range(0, free, 11):
            entries = min(11, free - n)
            long_name = ("r%03d" % n).ljust(13 * (entries - 1), "x")
            name = "R%03d.FIL" % n if entries == 1 else long_name
            open(os.path.join(c_drive, name), "wb").close()
    if args.disk != "host":
        wanted = {os.path.relpath(case_path(args.work, index, name), c_drive): flags_of(value)
                  for index, run in enumerate(table) for name, value in run["before"].items()
                  if not name.startswith(("A:", "D:"))}
        image = os.path.join(args.work, args.disk + ".img")
        drive = make_image(args.disk, image, c_drive, wanted)
        mount_c = f"imgmount c {image} {IMAGES[args.disk]['mount']}"
    mount_a = []
    floppy = None
    if any(run["on_labelled_floppy"] for run in table):
        a_drive = os.path.join(args.work, "A")
        os.makedirs(a_drive, exist_ok=True)
        for index, run in enumerate(table):
            for name, data in run["before"].items():
                if run["on_labelled_floppy"] and name.startswith("A:"):
                    path = case_path(args.work, index, name)
                    with open(path, "wb") as f:
                        f.write(data_of(data))
                    os.utime(path, (day_back, day_back))
        floppy = make_image("fat12", os.path.join(args.work, "a.img"), a_drive, {})
        label_floppy(floppy, b"SUBOR   TMP")
        mount_a = ["-c", f"imgmount a {floppy} -t floppy"]
    with open(log, "wb") as out:
        # A batch started by a plain -c never returns; one called from it does.
        subprocess.run([dosbox, "-conf", conf, *mount_a, "-c", mount_c,
                        "-c", "mount d " + os.path.join(args.work, "D"), "-c", "c:",
                        "-c", "call RUN.BAT", "-c", "exit"],
                       env=env, stdout=out, stderr=subprocess.STDOUT, timeout=240, check=False)
    failures = 0
    if floppy is not None:
        label = subprocess.run(["mlabel", "-s", "-i", floppy], capture_output=True,
                               text=True).stdout
        if "SUBOR   TMP" not in label:
            print(f"the floppy's volume label: {label.strip()!r}, not SUBOR   TMP")
            failures += 1
        read_image(floppy, os.path.join(args.work, "A"))
        for problem in check_clusters(floppy, 0, 0):
            print(f"the floppy's file system: {problem}")
            failures += 1
    if args.disk != "host":
        flags = read_image(drive, c_drive)
        for problem in check_clusters(image, IMAGES[args.disk]["offset"],
                                      sum(run["shell_loses"] for run in table)):
            print(f"the file system: {problem}")
            failures += 1
    for index, run in enumerate(table):
        problems = judge(args.work, index, run, flags)
        for problem in problems:
            print(f"{run['name']}: {problem}")
        failures += bool(problems)
    # Refusals at their own sites. A device is refused where it is opened,
    # before any step on the scratch file or the backup name (whose probe
    # would open the device again, as DOS takes a device's name with any
    # extension). A directory or a volume label named SUBOR.TMP is refused
    # where a read-only leftover is, by its attributes, before the look at
    # the standard handles opens it.
    sites = {run["name"]: read(os.path.join(run_dir(args.work, "C", index), "OUT.TXT"))
             for index, run in enumerate(table)}
    for a, b, same in [("a device", "backup name taken", False),
                       ("a directory named SUBOR.TMP", "a read-only leftover", True),
                       ("a volume label named SUBOR.TMP", "a read-only leftover", True)]:
        if a in sites and b in sites and (sites[a] == sites[b]) != same:
            print(f"{a}: refused at {sites[a]!r}, {'not ' if same else ''}where {b} is, "
                  f"{sites[b]!r}")
            failures += 1
    print(f"{len(table)} runs, {failures} failed")
    return 1 if failures else 0


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def judge(work, index, run, flags):
    """What is wrong with run nn; flags, for an image, holds the attributes
    of every file on it."""
    problems = []
    base = run_dir(work, "C", index)
    status = read(os.path.join(base, "RC.TXT"))
    if status is None:
        return ["the run did not end (no RC.TXT)"]
    if int(status.split()[0]) != run["status"]:
        problems.append(f"exit status {status.split()[0].decode()}, not {run['status']}")
    output = read(os.path.join(base, "OUT.TXT")) or b""
    head, marker, code = run["stdout"].partition(b"%")
    if marker:
        if not output.startswith(head) or not error_line(int(code)).match(output[len(head):]):
            problems.append(f"output {output!r}, not {head!r} and the error line for {int(code)}")
    elif output != run["stdout"]:
        problems.append(f"output {output!r}, not {run['stdout']!r}")
    # Every file of the table as it must be: as after the run, or where the
    # run had nothing to do with it, as before.
    for name, value in {**run["before"], **run["after"]}.items():
        want = data_of(value)
        path = case_path(work, index, name)
        got = read(path)
        if isinstance(want, re.Pattern) and got is not None and want.fullmatch(got):
            pass
        elif got != want:
            shown = lambda b: ("missing" if b is None else f"{b.pattern[:60]!r}"
                               if isinstance(b, re.Pattern) else f"{len(b)} bytes {b[:40]!r}")
            problems.append(f"{name} is {shown(got)}, not {shown(want)}")
        elif flags is not None and got is not None and not name.startswith(("A:", "D:")):
            if flags.get(path, "") != flags_of(value):
                problems.append(f"{name} has attributes {flags.get(path, '')!r}, "
                                f"not {flags_of(value)!r}")
    # Nothing else is left behind: no backup, no scratch file.
    files = {**run["before"], **run["after"], "IN.TXT": b"", "OUT.TXT": b"", "RC.TXT": b""}
    if run["keys"] is not None:
        files["KEYS.TXT"] = b""
    expected = {case_path(work, index, name) for name, data in files.items()
                if data is not None}
    tops = [run_dir(work, drive, index) for drive in ("C", "D")]
    if run["on_labelled_floppy"]:
        tops.append(os.path.join(work, "A"))
    found = {os.path.join(top, name) for place in tops
             for top, _, names in os.walk(place) for name in names}
    for path in sorted(found - expected):
        problems.append(f"{os.path.relpath(path, work)} is left behind")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    instructions = sub.add_parser("instructions")
    instructions.add_argument("--elf")
    instructions.add_argument("--self-test", action="store_true")
    instructions.add_argument("--objdump", default="objdump")
    runs = sub.add_parser("runs")
    runs.add_argument("--com", required=True)
    runs.add_argument("--checks", required=True)
    runs.add_argument("--holes", required=True)
    runs.add_argument("--work", required=True)
    runs.add_argument("--dosbox", default="dosbox")
    runs.add_argument("--disk", choices=("host", *IMAGES), default="host")
    args = parser.parse_args()
    if args.what == "runs":
        return run_table(args)
    if args.self_test:
        return self_test()
    if not args.elf:
        parser.error("instructions needs --elf or --self-test")
    return check_instructions(args)


if __name__ == "__main__":
    sys.exit(main())
