"""PDFs described by what they say: the real binary reads a document's words in its media worker
and shows them, with the document's own name and title, to the text model of a fake model server,
and makes the document's vector from them too."""

import json
import os
import sys
import unittest

import ingest_fixtures as fx
from harness import Tavrin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402

TEXT_PROMPT_END = "Text to analyze:\n"


class DocumentWordsTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeOllama().start()
        self.addCleanup(self.fake.stop)

    def prompts_and_inputs(self):
        gens = [json.loads(r["body"]) for r in self.fake.requests() if r["path"] == "/api/generate"]
        embeds = [json.loads(r["body"]) for r in self.fake.requests() if r["path"] == "/api/embed"]
        return [g["prompt"] for g in gens], [e["input"] for e in embeds]

    def test_the_text_model_reads_the_first_pages(self):
        config = {"ollamaUrl": self.fake.url, "ollamaTextModel": "reader",
                  "ollamaEmbeddingModel": "nomic-embed-text"}
        pages = ["Tidal gauges (east) recorded the harbour surge", "Ferries waited at anchor",
                 "Dredging resumed in spring", "A fourth page nobody reads"]
        with Tavrin(wait_http=False, config=config) as t:
            t.wait_for_log(r"Inbox watcher started")
            fx.drop(t.inbox, "harbour-report.pdf",
                    lambda p: fx.pdf(p, pages=pages, title="Harbour Survey \u00e9t\u00e9"))
            fx.drop(t.inbox, "scan.pdf", fx.pdf)  # a picture only: no text layer
            assets = {a["originalName"]: a for a in t.wait_for_assets(2)}
            t.wait_until(lambda: t.count_log(r"Embedding generated for asset") == 2, timeout=20,
                         what="both documents enriched and embedded")
            prompts, inputs = self.prompts_and_inputs()

        report = [p for p in prompts if "harbour-report.pdf" in p]
        self.assertEqual(len(report), 1, prompts)
        self.assertEqual(report[0].split(TEXT_PROMPT_END, 1)[1],
                         "PDF document: harbour-report.pdf\n"
                         "Title: Harbour Survey \u00e9t\u00e9\n"
                         "Tidal gauges (east) recorded the harbour surge Ferries waited at anchor "
                         "Dredging resumed in spring")
        # The stored name is a random id and says nothing: it is never shown.
        self.assertNotIn(assets["harbour-report.pdf"]["id"], report[0])

        scan = [p for p in prompts if "scan.pdf" in p]
        self.assertEqual(len(scan), 1, prompts)
        self.assertEqual(scan[0].split(TEXT_PROMPT_END, 1)[1], "PDF document: scan.pdf")

        # The vector of the document is made of its words as well as its record.
        worded = [i for i in inputs if "Ferries waited at anchor" in i]
        self.assertEqual(len(worded), 1, inputs)
        self.assertIn("Harbour Survey \u00e9t\u00e9", worded[0])
        self.assertTrue(worded[0].startswith("harbour-report.pdf | About "), worded[0])


if __name__ == "__main__":
    unittest.main()
