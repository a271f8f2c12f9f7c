#!/usr/bin/env python3
"""Measures a whole conversion run against the physical limit of an in-place
pass and against the alternatives an operator has, on a disk file system and
on tmpfs, the pre-flight check against reading the files, a backup against
cp + sync + one read of the copies from the disk (the floor of a verified
backup) and against a verified copy by hand (cp, sync, sha256sum,
sha256sum -c), a restore against cp + sync of the same bytes, the whole run with
a DOS TVXUTIL.EXE under DOSBox (the emulator's start-up cost), the whole run
with a DOS index utility that reads every record with one DOS call
(bench/indexer.asm: the index rebuild under the emulator's settings), the
start of a run on a 20-record installation against the same shell pipeline
with cat in its place, and the converter's peak memory. Prints its figures;
asserts nothing.

With --dos-settings, runs only the index rebuild on disk, under the
program's own emulator settings and then under each SETTING given (lines of
DOSBox's configuration separated by ";", set over the program's own by a
second configuration file), each also with a utility that calibrates its
delay loop as the era's Pascal runtimes do (tests/dos/calibrate.asm) and
with utilities that wait five seconds on the emulated clock
(tests/dos/clockwait.asm: the BIOS tick, INT 1Ah, INT 21h function 2Ch).

usage: python3 bench/bench.py [--runs N] [--messages-mib M] [--files-mib F]
                              [--dos-settings [SETTING...]]
  e.g. --dos-settings "cycles=max" "core=dynamic;cycles=fixed 200000"
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import installation as inst  # noqa: E402

BUILD = os.path.join(HERE, "..", "build")
PROGRAM = os.path.join(BUILD, "tvxconv")
LITERAL = os.path.join(BUILD, "literal_pass")
PEAK_RSS = os.path.join(BUILD, "peak_rss")
PASSES = (("MESSAGES.TVX", 272, 219), ("FILES.TVX", 128, 34))
INDEXES = ("MESSAGES.IDX", "FILES.IDX")  # what bench/indexer.asm writes
TESTS_DOS = os.path.join(HERE, "..", "tests", "dos")


PYTHON_PASS = r"""
import os, sys
table = bytes((0 if v == 0x2A else v - 0x40 if v >= 0x41 else v) for v in range(256))
for name, length, offset in ((sys.argv[1], 272, 219), (sys.argv[2], 128, 34)):
    chunk = (1 << 20) // length * length
    with open(name, "r+b", buffering=0) as f:
        pos = 0
        while True:
            f.seek(pos)
            block = bytearray(f.read(chunk))
            whole = len(block) // length * length
            if whole == 0:
                break
            block[offset:whole:length] = block[offset:whole:length].translate(table)
            f.seek(pos)
            f.write(memoryview(block)[:whole])
            pos += whole
        os.fdatasync(f.fileno())
"""


def record_file(size, length, offset, rng):
    count = size // length
    data = bytearray(rng.randbytes(count * length))
    data[offset::length] = bytes(rng.choice(inst.LETTER_CODES) for _ in range(count))
    return bytes(data)


def make_pristine(root, messages_mib, files_mib):
    rng = random.Random(7)
    pristine = os.path.join(root, "pristine")
    inst.make(pristine, messages=1, files=1)
    with open(os.path.join(pristine, "MESSAGES.TVX"), "wb") as f:
        f.write(record_file(messages_mib << 20, 272, 219, rng))
    with open(os.path.join(pristine, "FILES.TVX"), "wb") as f:
        f.write(record_file(files_mib << 20, 128, 34, rng))
    return pristine


def reset(pristine, sys_dir):
    """Untimed: the installation as it was, on the disk and its pages warm in
    the cache, so that no timed command pays for writing back the copy."""
    for name in os.listdir(pristine):
        shutil.copyfile(os.path.join(pristine, name), os.path.join(sys_dir, name))
        with open(os.path.join(sys_dir, name), "rb+") as f:
            os.fsync(f.fileno())
    for name, _, _ in PASSES:
        with open(os.path.join(sys_dir, name), "rb") as f:
            while f.read(1 << 24):
                pass


def timed(argv, cwd, env=None, stdin=None):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stdin is not None:
        proc.stdin.write(stdin)
    proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with {proc.returncode}")
    return elapsed, usage.ru_maxrss  # seconds, KiB


def dos_available():
    if shutil.which("nasm") is None or shutil.which("dosbox") is None:
        print("  (no nasm or dosbox: the rows with a DOS TVXUTIL.EXE are left out)")
        return False
    return True


def assemble(source, directory, flags=()):
    """A DOS program, assembled as TVXUTIL.EXE in a directory of its own."""
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["nasm", "-f", "bin"] + list(flags)
                   + ["-o", os.path.join(directory, "TVXUTIL.EXE"), source], check=True)
    return directory


def check_indexes(sys_dir, pristine):
    """The DOS index utility's indexes: each record's converted letter code."""
    for (name, length, offset), index in zip(PASSES, INDEXES):
        with open(os.path.join(pristine, name), "rb") as f:
            data = f.read()
        want = inst.converted(data, length, offset)[offset:len(data) - len(data) % length:length]
        with open(os.path.join(sys_dir, index), "rb") as f:
            if f.read() != want:
                raise SystemExit(f"{index} is not the index of the converted {name}")


def backup_row(root, sys_dir):
    """--backup into a directory taken away before each run, the passes
    declined: the copies, their read-back and the manifest."""
    target = os.path.join(root, "bk-timed")
    return lambda: shutil.rmtree(target, ignore_errors=True), target


def copy_floor_rows(root, files):
    """What a verified backup cannot do without, and the verified copy an
    operator makes by hand, each into a directory taken away before each run:
    cp, sync, and one read of the copies from the disk (their cached pages
    dropped first: dd's nocache with no count drops a whole file's); and
    sha256sum of the files, cp, sync, sha256sum -c of the copies."""
    floor, hand = os.path.join(root, "bk-floor"), os.path.join(root, "bk-hand")
    copies = " ".join(f"'{floor}/{os.path.basename(f)}'" for f in files)
    read_back = " && ".join(f"dd if={c} iflag=nocache count=0 status=none && "
                            f"dd if={c} of=/dev/null bs=1M status=none" for c in copies.split())
    originals = " ".join(f"'{f}'" for f in files)
    names = " ".join(os.path.basename(f) for f in files)
    return [
        ("cp+sync+rd", ["sh", "-c", f"mkdir '{floor}' && cp {originals} '{floor}' && "
                                    f"sync {copies} && {read_back}"],
         None, None, root, lambda: shutil.rmtree(floor, ignore_errors=True)),
        ("by hand", ["sh", "-c", f"mkdir '{hand}' && cd '{os.path.dirname(files[0])}' && "
                                 f"sha256sum {names} > '{hand}/SHA256SUMS' && cp {names} '{hand}' && "
                                 f"cd '{hand}' && sync {names} && sha256sum -c --quiet SHA256SUMS"],
         None, None, root, lambda: shutil.rmtree(hand, ignore_errors=True)),
    ]


def restore_dir(root, sys_dir, work):
    """A backup made once, untimed, that each --restore row puts back."""
    target = os.path.join(root, "bk-restore")
    if not os.path.isdir(target):
        env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "TVX": sys_dir}
        subprocess.run([PROGRAM, "--backup", target], cwd=work, env=env, input=b"YNN",
                       stdout=subprocess.DEVNULL, check=True)
    return target


def contenders(root, sys_dir, work, work_dos, work_index):
    files = [os.path.join(sys_dir, n) for n, _, _ in PASSES]
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "TVX": sys_dir}
    # dd rewrites each file in place and flushes it, as the converter does.
    dd = " && ".join(f"dd if='{f}' of='{f}' bs=1M conv=notrunc,fdatasync status=none" for f in files)
    cp = " && ".join(f"cp '{f}' '{f}.copy'" for f in files) + " && sync " + " ".join(
        f"'{f}.copy'" for f in files)
    literal = " && ".join(f"'{LITERAL}' '{f}' {length} {offset}"
                          for f, (_, length, offset) in zip(files, PASSES))
    read = " && ".join(f"dd if='{f}' of=/dev/null bs=1M status=none" for f in files)
    clear_backup, backup = backup_row(root, sys_dir)
    restore = restore_dir(root, sys_dir, work)
    rows = [
        ("tvxconv", [PROGRAM], env, b"YYY", work),
        ("--check", [PROGRAM, "--check"], env, None, work),
        ("read", ["sh", "-c", read], None, None, work),
        ("dd", ["sh", "-c", dd], None, None, work),
        ("cp+sync", ["sh", "-c", cp], None, None, work),
        ("--backup", [PROGRAM, "--backup", backup], env, b"YNN", work, clear_backup),
        *copy_floor_rows(root, files),
        ("--restore", [PROGRAM, "--restore", restore], env, b"Y", work),
        ("--check+bk", [PROGRAM, "--check", "--backup", restore], env, None, work),
        ("python", [sys.executable, "-c", PYTHON_PASS] + files, None, None, work),
        ("literal", ["sh", "-c", literal], None, None, work),
    ]
    if work_dos:
        rows.insert(1, ("with-dos", [PROGRAM], env, b"YYY", work_dos))
        rows.insert(2, ("dos-index", [PROGRAM], env, b"YYY", work_index))
    return rows


def measure(root, pristine, runs):
    sys_dir = os.path.join(root, "sys")
    work = os.path.join(root, "work")
    os.makedirs(sys_dir, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    inst.index_utility(work, os.path.join(root, "calls"))
    work_dos = work_index = None
    if dos_available():
        work_dos = assemble(os.path.join(TESTS_DOS, "tvxutil.asm"), os.path.join(root, "work-dos"))
        work_index = assemble(os.path.join(HERE, "indexer.asm"), os.path.join(root, "work-index"))
    times = {}
    checked = False
    reset(pristine, sys_dir)
    for run in range(runs):
        for label, argv, env, answers, cwd, *prepare in contenders(root, sys_dir, work, work_dos,
                                                                 work_index):
            if label == "literal" and run >= max(1, runs // 2):
                continue  # slow and steady: fewer runs suffice
            reset(pristine, sys_dir)
            for step in prepare:
                step()
            elapsed, _ = timed(argv, cwd, env, answers)
            times.setdefault(label, []).append(elapsed)
            if label == "tvxconv" and not checked:
                for name, length, offset in PASSES:
                    with open(os.path.join(pristine, name), "rb") as f:
                        want = inst.converted(f.read(), length, offset)
                    with open(os.path.join(sys_dir, name), "rb") as f:
                        if f.read() != want:
                            raise SystemExit(f"{name} is not converted byte for byte")
                checked = True
            if label == "dos-index" and run == 0:
                check_indexes(sys_dir, pristine)
    return times


def peak_memory(root, messages_mib):
    pristine = make_pristine(os.path.join(root, f"mem{messages_mib}"), messages_mib, 1)
    sys_dir = os.path.join(root, f"mem{messages_mib}", "sys")
    os.makedirs(sys_dir, exist_ok=True)
    reset(pristine, sys_dir)
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "TVX": sys_dir}
    proc = subprocess.run([PEAK_RSS, PROGRAM], cwd=sys_dir, env=env, input=b"YYY",
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 3:  # converted; no TVXUTIL.EXE there, so no index rebuilt
        raise SystemExit(f"tvxconv failed with {proc.returncode}")
    return int(proc.stderr.split()[-1])


def small_run(root, runs):
    """A 20-record installation's whole run, `printf YYY | tvxconv`, against
    `printf YYY | cat`, in turn, run after run; from a directory without
    TVXUTIL.EXE, so that the utility's own start is not counted (the run
    ends with exit code 3, the indexes not rebuilt)."""
    sys_dir = os.path.join(root, "small")
    work = os.path.join(root, "small-work")
    inst.make(sys_dir)
    os.makedirs(work, exist_ok=True)
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "TVX": sys_dir}
    pair = (["sh", "-c", f"printf YYY | '{PROGRAM}' >/dev/null 2>&1; [ $? -eq 3 ]"],
            ["sh", "-c", "printf YYY | cat >/dev/null"])
    tvx, cat = [], []
    for _ in range(runs):
        tvx.append(timed(pair[0], work, env)[0])
        cat.append(timed(pair[1], work, env)[0])
    extra = [(t - c) * 1000 for t, c in zip(tvx, cat)]
    print(f"  20 records, printf YYY | tvxconv: {statistics.median(tvx) * 1000:.1f} ms, "
          f"| cat: {statistics.median(cat) * 1000:.1f} ms, tvxconv - cat paired: "
          f"{statistics.median(extra):.1f} ms ({min(extra):.1f} to {max(extra):.1f}; target 3.0), "
          f"{len(extra)} pairs")


def report(place, times):
    """Medians with their spread, and the ratio to dd taken run by run (each
    contender's run against dd's run of the same round), so that a drift of
    the machine's speed between rounds does not move it."""
    cp = statistics.median(times["cp+sync"])
    print(f"\n{place}")
    print(f"  {'':10} {'median s':>9} {'min-max s':>17} {'x dd, paired':>13} {'min-max':>11}"
          f" {'x cp+sync':>10}")
    for label, ts in times.items():
        med = statistics.median(ts)
        ratios = [t / d for t, d in zip(ts, times["dd"])]
        print(f"  {label:10} {med:9.3f} {min(ts):8.3f}-{max(ts):<8.3f} {statistics.median(ratios):13.2f}"
              f" {min(ratios):5.2f}-{max(ratios):<5.2f} {med / cp:10.2f}")
    tvx = statistics.median(times["tvxconv"])
    print(f"  literal / tvxconv = {statistics.median(times['literal']) / tvx:.1f}"
          f"   python / tvxconv = {statistics.median(times['python']) / tvx:.2f}"
          f"   --check / read = {statistics.median(times['--check']) / statistics.median(times['read']):.2f}")
    backup = statistics.median(times["--backup"])
    print(f"  --backup / cp+sync+rd = {backup / statistics.median(times['cp+sync+rd']):.2f} "
          f"(target 1.15)   --backup / by hand = {backup / statistics.median(times['by hand']):.2f}"
          f" (target 0.3)")
    print(f"  --restore / cp+sync = {statistics.median(times['--restore']) / cp:.2f} (target 1.3)"
          f"   --check --backup / (2 x read) = "
          f"{statistics.median(times['--check+bk']) / (2 * statistics.median(times['read'])):.2f}")
    if "with-dos" in times:
        print(f"  DOSBox start-up and the DOS stand-in, one start for both runs of TVXUTIL.EXE: "
              f"{statistics.median(times['with-dos']) - tvx:.2f} s")
        print(f"  index rebuild under DOSBox, both passes (dos-index - tvxconv): "
              f"{statistics.median(times['dos-index']) - tvx:.2f} s")


def emulator_with(root, setting):
    """An emulator that is DOSBox with the setting's lines over the program's
    own configuration (a later -conf file overrides an earlier one)."""
    sections = {}
    for line in setting.split(";"):
        key = line.split("=", 1)[0].strip()
        sections.setdefault("sdl" if key == "priority" else "cpu", []).append(line.strip())
    path = tempfile.mkdtemp(prefix="emulator-", dir=root)
    with open(os.path.join(path, "override.conf"), "w") as f:
        for section, lines in sections.items():
            f.write(f"[{section}]\n" + "".join(line + "\n" for line in lines))
    wrapper = os.path.join(path, "dosbox")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec '{shutil.which('dosbox')}' \"$@\" -conf '{path}/override.conf'\n")
    os.chmod(wrapper, 0o755)
    return wrapper


WAIT_LIMIT = 30  # seconds for each run of a clock-waiting utility
WAITS = (("BIOS", "tick"), ("TICKS", "1Ah"), ("DOSTIME", "2Ch"))


def small_dos_run(root, work, env):
    """The whole run on a small installation with the utility in WORK,
    stopped after WAIT_LIMIT s a run; gives its output and standard error."""
    small = tempfile.mkdtemp(prefix="small-", dir=root)
    inst.make(small)
    proc = subprocess.run([PROGRAM], cwd=work, input=b"YNN", capture_output=True,
                          timeout=4 * WAIT_LIMIT,
                          env=dict(env, TVX=small, TVXCONV_UTILITY_TIMEOUT=str(WAIT_LIMIT)))
    return proc.stdout, proc.stderr


def calibration(root, work, env):
    """Whether a utility that calibrates its delay loop starts."""
    out, _ = small_dos_run(root, work, env)
    return "error 200" if b"Runtime error 200" in out else "starts"


def five_second_wait(root, work, env):
    """The longer of the two runs' five-second waits in real time, from the
    marks the utility appends to WAITS.TXT as it begins and ends."""
    waits = os.path.join(work, "WAITS.TXT")
    if os.path.exists(waits):
        os.unlink(waits)
    seen, done = {}, threading.Event()

    def watch():
        while not done.is_set():
            seen.setdefault(os.path.getsize(waits) if os.path.exists(waits) else 0, time.monotonic())
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        _, err = small_dos_run(root, work, env)
    finally:
        done.set()
        watcher.join()
    if err:
        return "stopped"
    at = [min(t for size, t in seen.items() if size >= 7 * n) for n in range(1, 5)]
    return f"{max(at[1] - at[0], at[3] - at[2]):.2f}"


def sweep(settings, runs, messages_mib, files_mib):
    """The index rebuild (the whole run with the DOS index utility), the
    delay calibration and the waits on the clock, under the program's
    emulator settings and each one given."""
    root = tempfile.mkdtemp(prefix="tvxconv-bench-", dir=BUILD)
    try:
        pristine = make_pristine(root, messages_mib, files_mib)
        sys_dir = os.path.join(root, "sys")
        os.makedirs(sys_dir)
        work_index = assemble(os.path.join(HERE, "indexer.asm"), os.path.join(root, "work-index"))
        work_calibrate = assemble(os.path.join(TESTS_DOS, "calibrate.asm"),
                                  os.path.join(root, "work-calibrate"))
        work_waits = [assemble(os.path.join(TESTS_DOS, "clockwait.asm"),
                               os.path.join(root, "work-" + label), ["-D" + label])
                      for label, _ in WAITS]
        print(f"MESSAGES.TVX {messages_mib} MiB, FILES.TVX {files_mib} MiB, {runs} runs, disk,"
              f" warm page cache; 'delay loop': a utility that calibrates one; 'tick', '1Ah',"
              f" '2Ch': the longer of two waits of five seconds in real time, stopped after"
              f" {WAIT_LIMIT} s a run")
        print(f"  {'setting':38} {'median s':>9} {'min-max s':>13} {'x best':>7} {'delay loop':>11}"
              + "".join(f" {name:>7}" for _, name in WAITS))
        rows = []
        for setting in [None] + settings:
            env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "TVX": sys_dir}
            if setting is not None:
                env["TVXCONV_DOSBOX"] = emulator_with(root, setting)
            ts = []
            for run in range(runs):
                reset(pristine, sys_dir)
                ts.append(timed([PROGRAM], work_index, env, b"YYY")[0])
                if run == 0:
                    check_indexes(sys_dir, pristine)
            clock = [calibration(root, work_calibrate, env)]
            clock += [five_second_wait(root, work, env) for work in work_waits]
            rows.append((setting or "(the program's own)", ts, clock))
        best = min(statistics.median(ts) for _, ts, _ in rows)
        for label, ts, clock in rows:
            med = statistics.median(ts)
            print(f"  {label:38} {med:9.2f} {min(ts):6.2f}-{max(ts):<6.2f} {med / best:7.2f}"
                  f" {clock[0]:>11}" + "".join(f" {c:>7}" for c in clock[1:]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--messages-mib", type=int, default=256)
    parser.add_argument("--files-mib", type=int, default=32)
    parser.add_argument("--dos-settings", nargs="*", metavar="SETTING")
    args = parser.parse_args()
    for tool in (PROGRAM, LITERAL, PEAK_RSS):
        if not os.path.exists(tool):
            raise SystemExit(f"{tool} is missing: build first (bash scripts/build.sh)")
    if args.dos_settings is not None:
        if dos_available():
            sweep(args.dos_settings, args.runs, args.messages_mib, args.files_mib)
        return
    places = [("disk", os.path.join(HERE, "..", "build"))]
    if os.path.isdir("/dev/shm"):
        places.append(("tmpfs", "/dev/shm"))
    print(f"MESSAGES.TVX {args.messages_mib} MiB, FILES.TVX {args.files_mib} MiB, "
          f"{args.runs} runs, warm page cache")
    for place, parent in places:
        root = tempfile.mkdtemp(prefix="tvxconv-bench-", dir=parent)
        try:
            pristine = make_pristine(root, args.messages_mib, args.files_mib)
            report(f"{place} ({parent})", measure(root, pristine, args.runs))
            small_run(root, 15 * args.runs)
            if place == "disk":
                small, large = peak_memory(root, 16), peak_memory(root, args.messages_mib)
                print(f"  peak resident memory of tvxconv: {small / 1024:.2f} MiB at 16 MiB, "
                      f"{large / 1024:.2f} MiB at {args.messages_mib} MiB")
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
