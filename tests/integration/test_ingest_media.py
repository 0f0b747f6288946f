"""Drawings, documents and videos dropped into the inbox of the real binary."""

import os
import unittest

import ingest_fixtures as fx
from harness import Tavrin


class IngestMediaTest(unittest.TestCase):
    def test_drawings_documents_and_videos(self):
        with Tavrin(wait_http=False) as t:
            t.wait_for_log(r"Inbox watcher started")
            fx.drop(t.inbox, "drawing.svg", fx.svg)
            fx.drop(t.inbox, "doc.pdf", fx.pdf)
            fx.drop(t.inbox, "clip.mp4", fx.video)
            fx.drop(t.inbox, "broken.mp4", lambda p: fx.write(p, os.urandom(4096)))
            assets = {a["originalName"]: a for a in t.wait_for_assets(4)}
            t.wait_for_log(r"Could not generate video thumbnail")

            def thumb(a):
                return os.path.join(t.root, "thumbnails", a["id"] + "_thumb.jpg")

            drawing = assets["drawing.svg"]
            self.assertEqual((drawing["type"], drawing["mimeType"]), ("vector", "image/svg+xml"))
            self.assertEqual((drawing["width"], drawing["height"]), (24, 24))
            self.assertEqual(drawing["colorPalette"], ["#FC0404"])
            self.assertEqual(fx.jpeg_size(thumb(drawing)), (96, 96))

            doc = assets["doc.pdf"]
            self.assertEqual((doc["type"], doc["mimeType"]), ("pdf", "application/pdf"))
            self.assertEqual((doc["width"], doc["colorPalette"]), (None, None))
            self.assertEqual(fx.jpeg_size(thumb(doc)), (309, 400))

            clip = assets["clip.mp4"]
            self.assertEqual((clip["type"], clip["mimeType"]), ("video", "video/mp4"))
            self.assertEqual((clip["width"], clip["colorPalette"]), (None, None))
            self.assertEqual(fx.jpeg_size(thumb(clip)), (320, 240))

            broken = assets["broken.mp4"]
            self.assertEqual((broken["width"], broken["height"], broken["colorPalette"]),
                             (None, None, None))
            self.assertFalse(os.path.exists(thumb(broken)))
            self.assertEqual(t.count_log(r"WARN .*Could not generate video thumbnail "
                                         r"\(ffmpeg may not be installed\)$"), 1)
            self.assertEqual(t.count_log(r"Could not generate PDF thumbnail"), 0)
            self.assertEqual(os.listdir(t.inbox), [])
            # The decoding happened in the media worker program: the program itself never
            # loaded the decoders' libraries.
            with open(f"/proc/{t.proc.pid}/maps") as f:
                maps = f.read()
            for decoder in ("libavcodec", "libavformat", "librsvg", "libheif", "libtiff",
                            "libwebp", "libspng"):
                self.assertNotIn(decoder, maps)


if __name__ == "__main__":
    unittest.main()
