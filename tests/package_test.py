"""Builds the Debian package and runs the installed program from it."""

import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402

BUILD = os.environ.get("TVXCONV_BUILD", "build")


class Package(unittest.TestCase):
    def build(self):
        for tool in ("cpack", "dpkg-deb"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        out = tempfile.mkdtemp(prefix="tvxconv-pkg-")
        self.addCleanup(shutil.rmtree, out, True)
        subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config",
                        os.path.join(BUILD, "CPackConfig.cmake")],
                       check=True, capture_output=True, timeout=300)
        packages = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(packages), 1)
        return out, packages[0]

    def test_the_package_installs_a_working_program_and_its_manual(self):
        out, package = self.build()
        info = subprocess.run(["dpkg-deb", "-f", package, "Package", "Version", "Recommends"],
                              capture_output=True, text=True, check=True, timeout=60).stdout
        self.assertIn("Package: tvxconv", info)
        self.assertIn("Recommends: dosbox", info)  # for a DOS TVXUTIL.EXE
        root = os.path.join(out, "root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True, timeout=60)
        program = os.path.join(root, "usr", "bin", "tvxconv")
        with gzip.open(os.path.join(root, "usr", "share", "man", "man1", "tvxconv.1.gz")) as f:
            self.assertTrue(f.read().startswith(b".TH TVXCONV 1 "))
        # The screen program, found beside bin/ by the installed program.
        with open(os.path.join(root, "usr", "share", "tvxconv", "SCREEN.COM"), "rb") as f:
            self.assertEqual(f.read()[:3], b"\xbe\x81\x00")  # mov si, 81h
        for doc in ("README.md", "guide.md", "copyright", "changelog.gz"):
            self.assertTrue(os.path.exists(os.path.join(root, "usr", "share", "doc", "tvxconv", doc)), doc)
        # The copyright file grants what LICENSE grants, word for word.
        with open(os.path.join(root, "usr", "share", "doc", "tvxconv", "copyright")) as f:
            granted = " ".join(f.read().replace("\n .\n", "\n").split())
        with open(os.path.join(os.path.dirname(__file__), "..", "LICENSE")) as f:
            licence = f.read().split("\n\n", 2)
        self.assertIn("Copyright: 2026 the tvxconv developers", granted)
        self.assertIn(" ".join(licence[2].split()), granted)
        version = subprocess.run([program, "--version"], capture_output=True, text=True, check=True,
                                 timeout=30)
        self.assertTrue(version.stdout.startswith("tvxconv "))
        sample = os.path.join(out, "bbs")
        inst.make(sample, messages=50)
        check = subprocess.run([program, "--check"], capture_output=True, cwd=sample,
                               env={"PATH": os.environ["PATH"], "LC_ALL": "C", "TVX": sample},
                               timeout=60)
        self.assertEqual(check.returncode, 1, check.stdout)  # the WARN: no TVXUTIL.EXE
        self.assertIn(b"MESSAGES.TVX: 50 records", check.stdout)

    def test_lintian_finds_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/setup.sh installs it)")
        _, package = self.build()
        p = subprocess.run(["lintian", "--no-tag-display-limit", package], capture_output=True,
                           text=True, timeout=300)
        self.assertIn(p.returncode, (0, 1), p.stderr)  # 2: lintian itself failed
        errors = [line for line in p.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], p.stdout + p.stderr)
        if p.stdout.strip():
            print("\nlintian: " + p.stdout.strip().replace("\n", "\nlintian: "))


if __name__ == "__main__":
    unittest.main()
