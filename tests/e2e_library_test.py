"""End-to-end runs with a libcrypto that cannot serve: the program loads it
only for the SHA-256 sums, so a plain run converts without it, and what
needs the sums (a backup, a restore, a check against a backup) refuses
with one line before it changes anything."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_restore_test import backed_up  # noqa: E402
from e2e_support import FULL_RUN, PROGRAM, Installation  # noqa: E402

# Each with the loader's own reason, which names the library it tried.
REASONS = {"unloadable": rb"cannot be loaded: \S+/lib-unloadable/libcrypto\.so\.[0-9]+: .+",
           "no calls": rb"lacks EVP_MD_CTX_new: \S+/lib-no-calls/libcrypto\.so\.[0-9]+: .+"}


def soname():
    """The name the program loads libcrypto by."""
    with open(PROGRAM, "rb") as f:
        return re.search(rb"libcrypto\.so\.[0-9]+", f.read()).group().decode()


def broken_library(test, i, kind):
    """A directory for LD_LIBRARY_PATH whose libcrypto is no library at all,
    or a shared library of the program's word size without its calls."""
    d = os.path.join(i.root, "lib-" + kind.replace(" ", "-"))
    os.mkdir(d)
    path = os.path.join(d, soname())
    if kind == "unloadable":
        with open(path, "w") as f:
            f.write("not a shared library\n")
        return d
    if shutil.which("cc") is None:
        test.skipTest("no C compiler to make a shared library")
    with open(PROGRAM, "rb") as f:
        bits = "-m32" if f.read(5)[4] == 1 else "-m64"
    source = os.path.join(d, "empty.c")
    with open(source, "w") as f:
        f.write("int tvxconv_no_digest;\n")
    p = subprocess.run(["cc", bits, "-shared", "-fPIC", "-o", path, source], capture_output=True,
                       timeout=60)
    if p.returncode != 0:
        test.skipTest("cc cannot make a %s shared library: %s" % (bits, p.stderr.decode()[-200:]))
    return d


class WithoutLibcrypto(unittest.TestCase):
    def test_a_plain_run_converts_without_it(self):
        i = Installation(self, messages=300, files=200)
        out, rc = i.run(b"YYY", LD_LIBRARY_PATH=broken_library(self, i, "unloadable"))
        self.assertEqual((out, rc), (FULL_RUN, 0))
        for name, length, offset in (("MESSAGES.TVX", inst.MESSAGE_RECORD, inst.MESSAGE_OFFSET),
                                     ("FILES.TVX", inst.FILE_RECORD, inst.FILE_OFFSET)):
            self.assertTrue(i.read(name) == inst.converted(i.before[name], length, offset), name)

    def test_what_needs_the_sums_refuses_before_it_changes_anything(self):
        lead = re.escape(soname().encode()) + rb", which computes the SHA-256 sums, "
        cases = (
            (["--backup"], b"YYY", rb"\xfe Backup refused: %s%s; nothing is converted\r\n"),
            (["--restore"], b"Y", rb"\xfe Restore refused: %s%s; nothing is changed\r\n"),
            (["--check", "--backup"], b"", rb"\xfe FAIL  %s%s\r\n"),
        )
        for kind, reason in REASONS.items():
            for args, answers, line in cases:
                with self.subTest(kind=kind, args=args):
                    i = Installation(self)
                    broken = broken_library(self, i, kind)
                    # The backup is made into a new directory; the others read
                    # one made while libcrypto could be loaded.
                    new = args == ["--backup"]
                    target = os.path.join(i.root, "new-bk") if new else backed_up(self, i)
                    before = None if new else sorted(os.listdir(target))
                    args = args + [target]
                    out, rc = i.run(answers, args=args, LD_LIBRARY_PATH=broken)
                    self.assertEqual(rc, 1, out)
                    self.assertRegex(out, re.compile(line % (lead, reason)), out)
                    for f, data in i.before.items():
                        self.assertTrue(i.read(f) == data, f)
                    after = sorted(os.listdir(target)) if os.path.isdir(target) else None
                    self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
