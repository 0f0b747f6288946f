/*
 * Drives MultipartParser with whole, cut and broken form bodies and checks what it reports to its
 * sink. Bytes go in through feed, parts come out as begin, data and end calls that Collect stores,
 * and finish then tells whether the closing delimiter was seen. The same body must give the same
 * parts however it is cut. The last tests cover file name parameters and the boundary taken from a
 * Content-Type value.
 */
#include "api/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::api {
namespace {

// What the sink saw of one part; ended stays false when the end call never came.
struct Part {
  PartInfo info;
  std::string data;
  bool ended = false;
};

// Joins the data calls of a part, so the checks don't depend on how many pieces the parser hands
// out. Data and end go to the last part, which needs a begin call before them.
class Collect final : public MultipartSink {
 public:
  void on_part_begin(const PartInfo& p) override { parts.push_back({p, {}, false}); }
  void on_part_data(std::string_view b) override { parts.back().data.append(b); }
  void on_part_end() override { parts.back().ended = true; }
  std::vector<Part> parts;
};

// Packs the awkward forms into one body: text before the first delimiter and after the last, near
// delimiters inside data, blanks after a boundary, lower-case header names, an unquoted name and a
// part without headers. The delimiter in the epilogue must not open a fourth part.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"photo.JPG\"\r\n"
    "Content-Type: image/jpeg\r\n"
    "\r\n"
    "\xff\xd8 bytes with \r\n--XY and --XyZ inside a line\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=metadata\r\n"
    "content-type: application/json; charset=\"iso-8859-1\"\r\n"
    "\r\n"
    "{\"pageTitle\":\"x\"}\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers at all\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n--XyZ\r\n";

// The size is asserted first because the lines below index the parts. A failed ASSERT leaves this
// function but not its caller.
void check_parts(const std::vector<Part>& parts) {
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].info.name, "file");
  EXPECT_EQ(parts[0].info.filename, "photo.JPG");
  EXPECT_EQ(parts[0].info.content_type, "image/jpeg");
  EXPECT_EQ(parts[0].data, "\xff\xd8 bytes with \r\n--XY and --XyZ inside a line");
  EXPECT_EQ(parts[1].info.name, "metadata");
  EXPECT_EQ(parts[1].info.charset, "iso-8859-1");
  EXPECT_FALSE(parts[1].info.filename.has_value());
  EXPECT_EQ(parts[1].data, "{\"pageTitle\":\"x\"}");
  EXPECT_FALSE(parts[2].info.name.has_value());
  EXPECT_EQ(parts[2].data, "no headers at all");
  for (const auto& p : parts) EXPECT_TRUE(p.ended);
}

TEST(Multipart, WholeBody) {
  Collect c;
  MultipartParser p("XyZ", c);
  ASSERT_TRUE(p.feed(kBody));
  EXPECT_TRUE(p.done());
  EXPECT_TRUE(p.finish());
  check_parts(c.parts);
}

// Every way of cutting the body in two, and byte by byte: delimiters split across reads.
TEST(Multipart, SplitAnywhere) {
  // Both ends are included, so the first and last rounds also feed an empty piece, which must
  // change nothing.
  for (size_t cut = 0; cut <= kBody.size(); ++cut) {
    Collect c;
    MultipartParser p("XyZ", c);
    ASSERT_TRUE(p.feed(kBody.substr(0, cut)));
    ASSERT_TRUE(p.feed(kBody.substr(cut)));
    ASSERT_TRUE(p.finish()) << cut;
    check_parts(c.parts);
  }
  Collect c;
  MultipartParser p("XyZ", c);
  // The view points at a loop variable that is overwritten by the next byte, so the parser has to
  // copy whatever it holds back between calls.
  for (char ch : kBody) ASSERT_TRUE(p.feed(std::string_view(&ch, 1)));
  ASSERT_TRUE(p.finish());
  check_parts(c.parts);
}

// There is no CRLF before the first delimiter here, and none after the closing one.
TEST(Multipart, BodyMayOpenWithTheDelimiter) {
  Collect c;
  MultipartParser p("b", c);
  ASSERT_TRUE(p.feed("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--b--"));
  ASSERT_TRUE(p.finish());
  ASSERT_EQ(c.parts.size(), 1u);
  EXPECT_EQ(c.parts[0].data, "A");
}

// Running out of input is no error for feed, since more could still come; it is finish that
// refuses. in_part_data tells a body cut inside a part's data from one cut in its headers or
// before them.
TEST(Multipart, EmptyBodyAndMissingCloseAreIncomplete) {
  struct Case {
    std::string body;
    bool in_data_at_end;
  };
  const Case cases[] = {
      {"", false},
      {"--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\npartial", true},
      {"--b\r\nContent-Disposition: form-da", false},
  };
  for (const auto& tc : cases) {
    Collect c;
    MultipartParser p("b", c);
    ASSERT_TRUE(p.feed(tc.body));
    EXPECT_EQ(p.in_part_data(), tc.in_data_at_end) << tc.body;
    EXPECT_FALSE(p.finish()) << tc.body;
  }
}

// The header limit gives the same answer however the body arrives: a block of exactly the
// limit is taken even when its closing CRLFCRLF comes a byte at a time, and one byte more is
// refused either way.
TEST(Multipart, HeaderLimitDoesNotDependOnPieces) {
  // The 5 taken off below is "X: " plus CRLF: with extra 0 the line is 3 + 59 + 2 = 64 bytes, with
  // extra 1 it is 65.
  const size_t limit = 64;
  for (size_t extra : {0u, 1u}) {
    // block = "X: aaa...\r\n", the header lines with their CRLF, as the limit counts them.
    std::string line = "X: " + std::string(limit - 5 + extra, 'a') + "\r\n";
    ASSERT_EQ(line.size(), limit + extra);
    std::string body = "--b\r\n" + line + "\r\ndata\r\n--b--";
    for (size_t piece : {body.size(), size_t{1}, size_t{3}}) {
      Collect c;
      MultipartParser p("b", c, {.max_header_bytes = limit, .max_parts = 10});
      bool ok = true;
      // Stops at the first refusal, and substr shortens the last piece when the body is no
      // multiple of the piece size.
      for (size_t i = 0; ok && i < body.size(); i += piece)
        ok = bool(p.feed(body.substr(i, piece)));
      ok = ok && p.finish();
      EXPECT_EQ(ok, extra == 0) << "extra " << extra << ", pieces of " << piece;
      // A refused header block must not have started a part.
      EXPECT_EQ(c.parts.size(), extra == 0 ? 1u : 0u)
          << "extra " << extra << ", pieces of " << piece;
    }
  }
}

TEST(Multipart, Limits) {
  {
    Collect c;
    MultipartParser p("b", c, {.max_header_bytes = 64, .max_parts = 10});
    std::string big = "--b\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\ndata\r\n--b--";
    // The header line alone is over 100 bytes against a limit of 64, so the sink must not hear of
    // the part.
    EXPECT_FALSE(p.feed(big));
    EXPECT_TRUE(c.parts.empty());
  }
  {
    Collect c;
    MultipartParser p("b", c, {.max_header_bytes = 1024, .max_parts = 2});
    std::string body;
    for (int i = 0; i < 3; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n";
    body += "--b--";
    EXPECT_FALSE(p.feed(body));
    // The two parts within the limit were already reported when the third is refused, so a sink
    // can hold finished parts of a body that fails.
    EXPECT_EQ(c.parts.size(), 2u);
    EXPECT_FALSE(p.feed("more"));  // an error stays an error
  }
  {
    Collect c;
    MultipartParser p("b", c);
    // A header line without a colon fails the body instead of being skipped.
    EXPECT_FALSE(p.feed("--b\r\nno colon here\r\n\r\nx\r\n--b--"));
  }
  {
    Collect c;
    MultipartParser p("b", c);
    // After the boundary the delimiter line may hold blanks, as in kBody, but no other text.
    EXPECT_FALSE(p.feed("--bjunk\r\n\r\nx\r\n--b--"));
  }
}

TEST(Multipart, FileNames) {
  struct Case {
    std::string disposition;
    std::optional<std::string> filename;
  };
  // An empty file name is kept apart from a missing one. The extended filename* form wins over the
  // plain one when its charset can be decoded; with koi8-r it can't, and "kept.jpg" stays.
  const Case cases[] = {
      {"form-data; name=\"file\"", std::nullopt},
      {"form-data; name=\"file\"; filename=\"\"", ""},
      {"form-data; name=\"file\"; filename=README", "README"},
      {"form-data; name=\"file\"; filename=\"a \\\"q\\\".png\"", "a \"q\".png"},
      {"form-data; name=\"file\"; filename=\"plain.jpg\"; filename*=UTF-8''na%C3%AFve.PNG",
       "na\xC3\xAFve.PNG"},
      {"form-data; name=\"file\"; filename*=iso-8859-1''caf%E9.gif", "caf\xC3\xA9.gif"},
      {"form-data; name=\"file\"; filename=\"kept.jpg\"; filename*=koi8-r''x.png", "kept.jpg"},
  };
  for (const auto& tc : cases) {
    Collect c;
    MultipartParser p("b", c);
    ASSERT_TRUE(p.feed("--b\r\nContent-Disposition: " + tc.disposition + "\r\n\r\nx\r\n--b--"));
    ASSERT_EQ(c.parts.size(), 1u);
    EXPECT_EQ(c.parts[0].info.name, "file");
    EXPECT_EQ(c.parts[0].info.filename, tc.filename) << tc.disposition;
  }
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // An empty boundary counts as none, and so does one of 201 characters. Type and parameter names
  // match in either case, and quotes are taken off the value.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----WebKitFormBoundaryx; charset=utf-8",
       "----WebKitFormBoundaryx"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(201, 'x'), std::nullopt},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(multipart_boundary(tc.content_type), tc.boundary) << tc.content_type;
}

}  // namespace
}  // namespace tavrin::api
