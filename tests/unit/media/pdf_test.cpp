// PDF first pages: page sizes at 144 dpi, annotations, damaged files, threads; the title and words
// of a document.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures.hpp"
#include "media/media.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

// A PDF file of these objects (numbered from 1, the first the catalog) with its cross-reference
// table; `trailer_extra` goes into the trailer after the root.
std::string assemble_pdf(const std::vector<std::string>& objects,
                         const std::string& trailer_extra) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position of its "N 0 obj" line. The
    // text only grows at its end, which keeps earlier offsets valid.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count is one more than the number of objects because entry 0, the head of the free list,
  // comes first.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    // An entry is exactly 20 bytes, as the format demands: 10 digits, a space, 5 digits, " n", a
    // space and the newline. With the terminating zero that makes 21, which fits.
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
         trailer_extra + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A one-page PDF with the given media box, page content and extra objects (numbered from 5).
std::string make_pdf(const std::string& media_box, const std::string& content,
                     const std::string& annots = "", const std::vector<std::string>& extra = {},
                     const std::string& trailer_extra = "") {
  // The order fixes the object numbers: 1 catalog, 2 page tree, 3 page, 4 content. Extra objects
  // therefore start at 5, which is why callers refer to "5 0 R"; inserting an object here would
  // break those references.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box + "] /Contents 4 0 R" +
          (annots.empty() ? "" : " /Annots [" + annots + "]") + " >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  objects.insert(objects.end(), extra.begin(), extra.end());
  return assemble_pdf(objects, trailer_extra);
}

std::filesystem::path write_text(const TempDir& dir, const std::string& name,
                                 const std::string& text) {
  auto path = dir / name;
  // Binary mode keeps newlines as single bytes; translating them would shift the offsets in the
  // cross-reference table and the stream lengths. The temporary stream closes at the end of the
  // statement, so the file is complete when the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A PDF with one page per entry of `pages`, each entry its lines of text (bytes in WinAnsi, drawn
// in Helvetica one below the other), and `info` as its document information dictionary.
std::string make_text_pdf(const std::vector<std::vector<std::string>>& pages,
                          const std::string& info = "<< >>") {
  std::string kids;
  // Objects 1 to 4 are catalog, page tree, font and information. Page i is then object 5 + 2i and
  // its content 6 + 2i: the third page (i = 2) is 9, with content 10.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      info,
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string content = "BT /F1 10 Tf 14 TL 36 760 Td";
    // The text goes unescaped into a PDF string in parentheses, so callers must escape parentheses
    // themselves, as in "\\(east\\)". T* moves down by the 14 points that TL set.
    for (const auto& line : pages[i]) content += " (" + line + ") Tj T*";
    content += " ET";
    // The page must be pushed before its content, or the numbers used in the page tree and in
    // /Contents would point at the wrong objects.
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(6 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  return assemble_pdf(objects, "/Info 4 0 R ");
}

TEST(Pdf, PageSizesAt144Dpi) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* media_box;
    Size box;
  };
  // A point is 2 pixels at 144 dpi, and the result is fitted into 400 x 400. Letter becomes 1224 x
  // 1584, then 309 x 400; the small page becomes 200 x 100 and is not enlarged.
  const Case cases[] = {{"letter", "0 0 612 792", {309, 400}},
                        {"a4", "0 0 595 842", {283, 400}},
                        {"small", "0 0 100 50", {200, 100}},
                        {"landscape", "0 0 842 595", {400, 283}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The red rectangle is far larger than any of these pages, so the centre pixel is red whatever
    // the page size.
    auto source = write_text(dir, std::string(c.name) + ".pdf",
                             make_pdf(c.media_box, "1 0 0 rg 0 0 20000 20000 re f"));
    auto result = generate_pdf_thumbnail(source, dir.path(), c.name);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.box);
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), c.name));
    EXPECT_EQ(Size(thumb.width, thumb.height), c.box);
    auto px = testing::at(thumb, thumb.width / 2, thumb.height / 2);
    EXPECT_GT(px[0], 240);
    EXPECT_LT(px[1], 20);
  }
}

TEST(Pdf, AnnotationsAreDrawn) {
  TempDir dir;
  // Fills the whole 400 x 600 form. The annotation's /Rect has the same size, so the form is drawn
  // unscaled from (100, 100) to (500, 700).
  const std::string appearance = "0 0 1 rg 0 0 400 600 re f";
  auto source =
      write_text(dir, "annot.pdf",
                 make_pdf("0 0 612 792", "", "5 0 R",
                          {"<< /Type /Annot /Subtype /Square /Rect [100 100 500 700] /C [0 0 1] "
                           "/IC [0 0 1] /AP << /N 6 0 R >> >>",
                           "<< /Type /XObject /Subtype /Form /BBox [0 0 400 600] /Length " +
                               std::to_string(appearance.size()) + " >>\nstream\n" + appearance +
                               "\nendstream"}));
  ASSERT_EQ(generate_pdf_thumbnail(source, dir.path(), "annot"), Size(309, 400));
  Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "annot"));
  // The page content is empty, so blue at the centre can only come from the annotation.
  auto inside = testing::at(thumb, thumb.width / 2, thumb.height / 2);
  EXPECT_LT(inside[0], 40);
  EXPECT_GT(inside[2], 200);
  // Five thumbnail pixels are about 10 points, well outside the rectangle, which starts 100 points
  // in.
  auto outside = testing::at(thumb, 5, 5);
  EXPECT_GT(outside[0], 240);  // the page itself is white
}

TEST(Pdf, NothingForBadDocuments) {
  TempDir dir;
  // A valid document, so in the case that uses it the file name alone must cause the refusal.
  const std::string good = make_pdf("0 0 612 792", "");
  const std::pair<std::string, std::string> cases[] = {
      {"garbage.pdf", "this is not a PDF at all"},
      {"empty.pdf", ""},
      {"no-pages.pdf",
       "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R "
       ">>\n%%EOF\n"},
      // 14400 units square at 144 dpi would need 2.3 GiB of samples.
      {"huge-page.pdf", make_pdf("0 0 14400 14400", "")},
      {"bad\xff-name.pdf", good},
      // Encrypted with a user password (the empty password does not open it).
      {"locked.pdf", make_pdf("0 0 612 792", "", "",
                              {"<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, 'A') +
                               "> /U <" + std::string(64, '7') + "> >>"},
                              "/Encrypt 5 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
                              "<00112233445566778899AABBCCDDEEFF>] ")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto source = write_text(dir, name, text);
    EXPECT_FALSE(generate_pdf_thumbnail(source, dir.path(), "bad"));
    // All cases share the id "bad", so a thumbnail left behind by one would also fail those after
    // it.
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "bad")));
    // Words are read without rendering, so only the page too large to render has them.
    EXPECT_EQ(read_pdf_text(source).has_value(), name == "huge-page.pdf");
  }
  EXPECT_FALSE(generate_pdf_thumbnail(dir / "missing.pdf", dir.path(), "bad"));
  EXPECT_FALSE(read_pdf_text(dir / "missing.pdf"));
}

TEST(PdfText, TitleAndWordsOfTheFirstPages) {
  TempDir dir;
  const std::string e = "\xE9";     // WinAnsi e-acute in the page
  const std::string e8 = "\u00e9";  // and in UTF-8
  // Must stay longer than kPdfTitleMaxBytes, or the last case would show no cut.
  const std::string long_title(300, 'T');
  struct Case {
    std::string name;
    std::string pdf;
    PdfText want;
  } cases[] = {
      {"title and lines",
       make_text_pdf({{"Tidal gauges \\(east\\)", "recorded  the   surge"}},
                     "<< /Title <FEFF0048006100720062006F00750072002000E9> >>"),
       {"Harbour " + e8, "Tidal gauges (east) recorded the surge"}},
      {"a title in PDF text",
       make_text_pdf({{"x"}}, "<< /Title (Plain\\ttitle) >>"),
       {"Plain title", "x"}},
      {"pages after the third are not read",
       make_text_pdf({{"one"}, {"two"}, {"three caf" + e}, {"four"}}),
       {"", "one two three caf" + e8}},
      {"no text layer", make_pdf("0 0 612 792", "1 0 0 rg 0 0 300 300 re f"), {"", ""}},
      // 1 + 1100 * 2 bytes of words: the cut at 2000 bytes falls inside a character.
      {"long words are cut on a character boundary",
       make_text_pdf({{"x" +
                       [&] {
                         std::string s;
                         // One byte per character in the page, but two in the UTF-8 result.
                         for (int i = 0; i < 1100; ++i) s += e;
                         return s;
                       }()}}),
       {"", "x" +
                [&] {
                  std::string s;
                  // 1 + 999 * 2 is 1999 bytes; one more character would make 2001, so the text
                  // ends a byte short of the limit rather than with half a character.
                  for (int i = 0; i < 999; ++i) s += e8;
                  return s;
                }()}},
      {"long titles are cut",
       make_text_pdf({{"x"}}, "<< /Title (" + long_title + ") >>"),
       {std::string(kPdfTitleMaxBytes, 'T'), "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = write_text(dir, "doc.pdf", c.pdf);
    auto text = read_pdf_text(source);
    // A readable document without words still gives a value, holding empty strings; no value means
    // that the document could not be read.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    // Reading the words alone must not write a thumbnail.
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "doc")));
    // One opening gives the same words and the thumbnail.
    auto both = analyze_pdf(source, dir.path(), "doc");
    EXPECT_EQ(both.text, text);
    EXPECT_EQ(both.thumbnail, Size(309, 400));
    // The next case uses the same id and checks that no thumbnail exists before analyze_pdf runs.
    std::filesystem::remove(thumbnail_path(dir.path(), "doc"));
  }
}

TEST(Pdf, ThreadsUseTheirOwnContexts) {
  TempDir dir;
  auto source = write_text(dir, "t.pdf", make_pdf("0 0 300 300", "0 1 0 rg 0 0 300 300 re f"));
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // A separate id for each call keeps the threads from writing the same thumbnail file.
        auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // 300 points give 600 pixels, reduced to 400. A call without a result compares unequal and
        // is not counted. Each thread writes its own element of a vector that is not resized, so
        // no lock is needed.
        if (generate_pdf_thumbnail(source, dir.path(), id) == Size(400, 400)) ++ok[t];
      }
    });
  }
  // The counts may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 3) << t;
}

}  // namespace
}  // namespace tavrin::media
