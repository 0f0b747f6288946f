"""HEIC, AVIF, TIFF and BMP pictures and MOV, MKV and AVI clips dropped into the inbox of the real
binary: each is catalogued with its media type, and pictures with dimensions, palette and a
thumbnail, videos with a thumbnail, through the media worker."""

import os
import shutil
import subprocess
import unittest

import ingest_fixtures as fx
from harness import Tavrin


def picture(path):
    """64 x 48, red with a blue band on the right quarter, 8 bits per channel."""
    subprocess.run(["convert", "-size", "64x48", "xc:red", "-fill", "blue",
                    "-draw", "rectangle 48,0 63,47", "-depth", "8", path], check=True)


def heif(path, avif):
    png = path + ".png"
    picture("PNG24:" + png)
    subprocess.run(["heif-enc", "-q", "90", *(["-A"] if avif else []), png, "-o", path],
                   check=True, stdout=subprocess.DEVNULL)
    os.remove(png)


def clip(path, codec):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=10", "-t", "2", "-pix_fmt", "yuv420p",
                    *codec, path], check=True)


@unittest.skipUnless(shutil.which("heif-enc") and shutil.which("convert") and
                     shutil.which("ffmpeg"), "heif-enc, ImageMagick and ffmpeg make the files")
class IngestFormatsTest(unittest.TestCase):
    def test_each_new_format_is_catalogued(self):
        pictures = {
            "phone.HEIC": ("image/heic", lambda p: heif(p, avif=False)),
            "web.avif": ("image/avif", lambda p: heif(p, avif=True)),
            "scan.tif": ("image/tiff", lambda p: picture("TIFF:" + p)),
            "paint.bmp": ("image/bmp", lambda p: picture("BMP3:" + p)),
        }
        videos = {
            "camera.mov": ("video/quicktime", lambda p: clip(p, ["-c:v", "libx264"])),
            "film.mkv": ("video/x-matroska", lambda p: clip(p, ["-c:v", "libx264"])),
            "old.avi": ("video/x-msvideo", lambda p: clip(p, ["-c:v", "mpeg4"])),
        }
        with Tavrin() as t:
            t.wait_for_log(r"Inbox watcher started")
            for name, (_, make) in {**pictures, **videos}.items():
                fx.drop(t.inbox, name, make)
            assets = {a["originalName"]: a for a in t.wait_for_assets(len(pictures) + len(videos))}

            def thumb(a):
                return os.path.join(t.root, "thumbnails", a["id"] + "_thumb.jpg")

            for name, (mime, _) in pictures.items():
                with self.subTest(name):
                    a = assets[name]
                    self.assertEqual((a["type"], a["mimeType"]), ("image", mime))
                    self.assertTrue(a["fileName"].endswith(os.path.splitext(name)[1].lower()))
                    self.assertEqual((a["width"], a["height"]), (64, 48))
                    self.assertEqual(fx.jpeg_size(thumb(a)), (64, 48))
                    self.assertEqual(a["colorPalette"][:2], ["#FC0404", "#0404FC"])
                    r = t.request("GET", f"/api/assets/{a['id']}/file")
                    self.assertEqual((r.status, r.headers["content-type"]), (200, mime))
            for name, (mime, _) in videos.items():
                with self.subTest(name):
                    a = assets[name]
                    self.assertEqual((a["type"], a["mimeType"]), ("video", mime))
                    self.assertEqual(fx.jpeg_size(thumb(a)), (320, 240))
            self.assertEqual(t.count_log(r"Could not generate video thumbnail"), 0)
            self.assertEqual(os.listdir(t.inbox), [])


if __name__ == "__main__":
    unittest.main()
