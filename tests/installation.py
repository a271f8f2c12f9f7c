"""Builds small Tolvex installations for the demo, the tests and the benchmark."""

import os
import random
import stat

MESSAGE_RECORD, MESSAGE_OFFSET = 272, 219
FILE_RECORD, FILE_OFFSET = 128, 34
CONFIG_SIZE, CONSTANT_SIZE, SNOW_OFFSET = 6144, 1609, 1632
LETTER_CODES = b"*ABCDEFGHIJKLMNOPQRSTUVWXYZ"

# Texts of a catalogue in the installation's own format: 40-byte records,
# record k holding the text of failure code k + 1.
CATALOGUE = {
    2: b"File not found",
    3: b"Path not found",
    4: b"Too many open files",
    5: b"File access denied",
    100: b"Disk read error",
    101: b"Disk write error",
    162: b"Hardware failure",
}


def convert(value):
    """The letter-code rule, written out independently of the program."""
    if value == 0x2A:
        return 0
    return value - 0x40 if value >= 0x41 else value


def converted(data, length, offset):
    out = bytearray(data)
    for start in range(0, len(data) - len(data) % length, length):
        out[start + offset] = convert(out[start + offset])
    return bytes(out)


def config_record(version=b"1.20", snow=0):
    rec = bytearray(CONFIG_SIZE)
    rec[0] = len(version)
    rec[1:1 + len(version)] = version
    rec[SNOW_OFFSET] = snow
    return bytes(rec)


def catalogue(texts=CATALOGUE, records=200):
    data = bytearray()
    for code in range(1, records + 1):
        text = texts.get(code, b"")
        data += text[:40] + bytes(40 - len(text[:40]))
    return bytes(data)


def records(count, length, offset, rng, codes=LETTER_CODES):
    data = bytearray(rng.randbytes(count * length))
    for i in range(count):
        data[i * length + offset] = rng.choice(codes)
    return bytes(data)


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def make(directory, messages=20, files=10, seed=1, lower_case=False, catalogue_file=True,
         version=b"1.20"):
    """Writes an installation that a run completes on; returns the names used."""
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    name = (lambda n: n.lower()) if lower_case else (lambda n: n)
    contents = {
        "CONFIG.TVX": config_record(version),
        "CONSTANT.TVX": bytes(CONSTANT_SIZE),
        "MESSAGES.TVX": records(messages, MESSAGE_RECORD, MESSAGE_OFFSET, rng),
        "FILES.TVX": records(files, FILE_RECORD, FILE_OFFSET, rng),
        "FILEPATH.TVX": b"C:\\FILES\\\r\n",
        "LIMITS.TVX": bytes(64),
        "ECHOMGR.TVX": bytes(64),
    }
    if catalogue_file:
        contents["BPERROR.TVX"] = catalogue()
    for bare, data in contents.items():
        write(os.path.join(directory, name(bare)), data)
    return {bare: os.path.join(directory, name(bare)) for bare in contents}


def index_utility(directory, record_to):
    """A stand-in TVXUTIL.EXE that records each argument it is given."""
    path = os.path.join(directory, "TVXUTIL.EXE")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_to + "'\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


if __name__ == "__main__":
    import sys
    target = sys.argv[1]
    make(target, messages=int(sys.argv[2]) if len(sys.argv) > 2 else 20)
