"""The icons in resources/ are the drawing script's output, byte for byte, at the sizes their
folders name."""

import filecmp
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RESOURCES = os.path.join(REPO, "resources")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class IconsTest(unittest.TestCase):
    def test_committed_icons_are_what_the_script_draws(self):
        out = tempfile.mkdtemp(prefix="tavrin-icons-")
        self.addCleanup(shutil.rmtree, out)
        subprocess.run([sys.executable, os.path.join(RESOURCES, "draw_icons.py"), out], check=True,
                       timeout=300)
        drawn = sorted(os.path.relpath(os.path.join(top, n), out)
                       for top, _, names in os.walk(out) for n in names)
        self.assertIn("tray-icon.png", drawn)
        self.assertIn(os.path.join("icons", "hicolor", "scalable", "apps", "tavrin.svg"), drawn)
        committed = sorted(["tray-icon.png"] + [
            os.path.relpath(os.path.join(top, n), RESOURCES)
            for top, _, names in os.walk(os.path.join(RESOURCES, "icons")) for n in names])
        self.assertEqual(drawn, committed)
        for rel in drawn:
            self.assertTrue(filecmp.cmp(os.path.join(out, rel), os.path.join(RESOURCES, rel),
                                        shallow=False), f"{rel} differs from the drawing")

    def test_sizes_match_their_folders(self):
        self.assertEqual(png_size(os.path.join(RESOURCES, "tray-icon.png")), (44, 44))
        hicolor = os.path.join(RESOURCES, "icons", "hicolor")
        sizes = [d for d in os.listdir(hicolor) if d != "scalable"]
        self.assertEqual(sorted(int(d.split("x")[0]) for d in sizes),
                         [16, 22, 24, 32, 48, 64, 128, 256])
        for d in sizes:
            n = int(d.split("x")[0])
            self.assertEqual(d, f"{n}x{n}")
            self.assertEqual(png_size(os.path.join(hicolor, d, "apps", "tavrin.png")), (n, n))


if __name__ == "__main__":
    unittest.main()
