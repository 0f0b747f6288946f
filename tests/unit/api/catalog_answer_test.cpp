/*
 * Tests how the catalog is turned into a stored reply and served. Sample assets become JSON text,
 * which CatalogAnswer keeps per catalog version and CachedBody holds together with its tag and
 * gzip form, in memory or in a file. answer_cached then picks the form and status from the request
 * headers; the compressed form has to be made by gzip() first, and gzip_pending tells when that is
 * still due. A separate zlib decoder turns compressed output back into text for comparison.
 */
#include "api/catalog_answer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

namespace tavrin::api {
namespace {

// The number completes the last group of the id, so it should stay a single digit; callers with
// longer loops pass i % 10. The texts hold quotes, a backslash, a newline, a control byte and
// non-ASCII letters to exercise escaping.
Asset sample(int i) {
  Asset a;
  a.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
  a.source_url = "https://example.com/\"quoted\"\\path\n";
  a.page_title = "Ünïcode \x01 title";
  a.type = i % 2 ? AssetType::Vector : AssetType::Website;
  a.mime_type = "image/svg+xml";
  a.file_name = a.id + ".svg";
  a.original_name = "x.svg";
  // The largest 64-bit unsigned value, which would come out wrong if it were written as a signed
  // or floating-point number.
  a.file_size = 18446744073709551615ull;
  // Odd samples fill the optional members and even ones leave them unset, so both shapes get
  // written. A height of 0 and an empty description are set values and must not be taken for
  // missing ones.
  if (i % 2) {
    a.width = 4294967295u;
    a.height = 0;
    a.color_palette = std::vector<std::string>{"#000000", "#FFFFFF"};
    a.description = "";
    a.category = "cat";
  }
  a.saved_at = "2024-01-01T00:00:00+00:00";
  a.tags = {"a", "b"};
  a.ai_enriched = i % 2;
  return a;
}

// The direct writer gives exactly what the generic value with sorted keys gives.
TEST(CatalogAnswer, SameAsSortedGenericForm) {
  Catalog c;
  c.version = 7;
  for (int i = 0; i < 4; ++i) c.assets.push_back(sample(i));
  json::array assets;
  for (const auto& a : c.assets) assets.push_back(asset_to_value(a));
  json::object root;
  // Inserted before "assets" on purpose of the comparison: the sorted form must still put "assets"
  // first, as the literal for the empty catalog shows.
  root["version"] = c.version;
  root["assets"] = std::move(assets);
  EXPECT_EQ(catalog_answer_body(c), json::to_compact(root, true));
  EXPECT_EQ(catalog_answer_body(Catalog{}), "{\"assets\":[],\"version\":1}");
}

// Each call builds a new view. The version argument identifies the state for caching, while the
// catalog's own version is the number written into the JSON.
std::shared_ptr<const CatalogView> view_of(const Catalog& c, uint64_t version) {
  auto v = std::make_shared<CatalogView>();
  v->version = version;
  v->format_version = c.version;
  for (const auto& a : c.assets) v->entries.push_back(std::make_shared<const CatalogEntry>(a));
  return v;
}

TEST(CatalogAnswer, MadeOncePerVersion) {
  CatalogAnswer answer;
  Catalog one;
  one.assets.push_back(sample(1));
  // body_for hands out a pointer, so the comparisons with first check that the very same object
  // comes back, not merely equal text.
  auto first = answer.body_for(view_of(one, 1));
  EXPECT_EQ(*first->body().bytes(), catalog_answer_body(one));
  EXPECT_EQ(answer.body_for(view_of(one, 1)), first);  // the same version: not made again
  EXPECT_EQ(answer.cached(1), first);
  Catalog two = one;
  two.assets[0].tags = {"c", "d"};
  auto second = answer.body_for(view_of(two, 2));
  EXPECT_EQ(*second->body().bytes(), catalog_answer_body(two));
  EXPECT_NE(second->etag(), first->etag());
  // Making the body for version 2 pushed out the one for version 1, so only the newer remains
  // cached.
  EXPECT_EQ(answer.cached(1), nullptr);
  // A request that read the older view late gets its own body, and the newer one stays cached.
  EXPECT_EQ(*answer.body_for(view_of(one, 1))->body().bytes(), catalog_answer_body(one));
  EXPECT_EQ(answer.cached(2), second);
  // The view's version 9 does not show up in the text, so the output equals that of the plain
  // catalog.
  EXPECT_EQ(catalog_answer_body(*view_of(two, 9)), catalog_answer_body(two));
}

std::string gunzip(const std::string& z) {
  z_stream s{};
  // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  int rc = Z_OK;
  // Each round offers a fresh buffer and appends only the part that inflate filled. Input that
  // stops early ends the loop with an error code, which the check for Z_STREAM_END reports.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

TEST(CachedBody, GzipFormDecodesToTheBody) {
  Catalog c;
  for (int i = 0; i < 50; ++i) c.assets.push_back(sample(i % 10));
  std::string body = catalog_answer_body(c);
  std::string z = gzip_compress(body);
  // The 50 assets repeat ten samples, so the text shrinks easily to under a third.
  EXPECT_LT(z.size(), body.size() / 3);
  EXPECT_EQ(gunzip(z), body);
  EXPECT_EQ(gunzip(gzip_compress("")), "");
}

TEST(CachedBody, AcceptEncoding) {
  struct Case {
    const char* value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZip;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"identity", false},
      {"", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0.001", true},
      {"deflate, *;q=0", false},
      {"gzipped", false},
  };
  // An entry that names gzip overrides the wildcard, so "*, gzip;q=0" refuses it. Any weight above
  // zero accepts, even 0.001. Names match as whole words and without regard to case: "GZip"
  // counts, "gzipped" does not.
  for (const auto& c : cases) {
    std::string v = c.value;
    EXPECT_EQ(accepts_gzip(&v), c.gzip) << c.value;
  }
  // A null pointer stands for a request without the header, which gets no gzip.
  EXPECT_FALSE(accepts_gzip(nullptr));
}

TEST(CachedBody, IfNoneMatch) {
  struct Case {
    const char* value;
    bool match;
  };
  const Case cases[] = {
      {"\"abc-1\"", true},  {"W/\"abc-1\"", true}, {"\"x\", \"abc-1\"", true}, {"*", true},
      {"\"abc-2\"", false}, {"abc-1", false},      {"\"abc-1-gzip\"", false},  {"", false},
  };
  // The W/ mark is ignored in the comparison, but the quotes belong to the tag, so a bare abc-1
  // does not match. The tag of the gzip form counts as a different one.
  for (const auto& c : cases) {
    std::string v = c.value;
    EXPECT_EQ(none_match(&v, "\"abc-1\""), c.match) << c.value;
  }
  EXPECT_FALSE(none_match(nullptr, "\"abc-1\""));
}

Request get(std::vector<Header> headers) {
  Request r;
  r.method = "GET";
  r.target = "/api/catalog";
  r.headers = std::move(headers);
  return r;
}

TEST(CachedBody, Answers) {
  Catalog c;
  for (int i = 0; i < 20; ++i) c.assets.push_back(sample(i % 10));
  CachedBody body(std::make_shared<const std::string>(catalog_answer_body(c)), "t-7",
                  "application/json");
  ASSERT_TRUE(body.compressible());

  Response plain = answer_cached(get({}), body);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body_view(), *body.body().bytes());
  EXPECT_EQ(*plain.header("etag"), "\"t-7\"");
  EXPECT_EQ(*plain.header("content-type"), "application/json");
  EXPECT_EQ(plain.header("content-encoding"), nullptr);
  // Sent with the uncompressed reply too, so that a shared cache keeps the two forms apart.
  EXPECT_EQ(*plain.header("vary"), "accept-encoding");

  Request zipped = get({{"accept-encoding", "gzip, br"}});
  // Pending means that the request accepts gzip and the compressed form does not exist yet; the
  // call to gzip() makes it and ends that state.
  EXPECT_TRUE(gzip_pending(zipped, body));
  (void)body.gzip();
  EXPECT_FALSE(gzip_pending(zipped, body));
  Response z = answer_cached(zipped, body);
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(*z.header("content-encoding"), "gzip");
  EXPECT_EQ(*z.header("etag"), "\"t-7-gzip\"");
  EXPECT_EQ(gunzip(std::string(z.body_view())), *body.body().bytes());

  // The tag is compared with the form this request would receive: "t-7" for plain, "t-7-gzip" when
  // gzip is accepted.
  Response not_modified = answer_cached(get({{"if-none-match", "\"t-7\""}}), body);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_TRUE(not_modified.body_view().empty());
  EXPECT_EQ(*not_modified.header("etag"), "\"t-7\"");
  Response zip_not_modified =
      answer_cached(get({{"accept-encoding", "gzip"}, {"if-none-match", "\"t-7-gzip\""}}), body);
  EXPECT_EQ(zip_not_modified.status, 304);
  EXPECT_EQ(answer_cached(get({{"if-none-match", "\"t-6\""}}), body).status, 200);

  // A small body is never compressed.
  CachedBody small(std::make_shared<const std::string>("{\"processing\":false,\"queueSize\":0}"),
                   "status-0", "application/json");
  Response s = answer_cached(zipped, small);
  EXPECT_EQ(s.header("content-encoding"), nullptr);
  EXPECT_EQ(s.body_view(), *small.body().bytes());
  EXPECT_FALSE(gzip_pending(zipped, small));
}

TEST(CachedBody, LargeFormsAreKeptInUnnamedFiles) {
  const fs::path dir = fs::temp_directory_path() / ("tavrin-answers-" + std::to_string(::getpid()));
  // Two mebibytes that barely compress, so the gzip form is large as well.
  std::string text;
  // A fixed seed gives the same text on every run. The 90 printable characters carry about 6.5
  // bits per byte, so gzip can save only around a fifth.
  uint64_t x = 88172645463325252ull;
  while (text.size() < (2u << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text.push_back(static_cast<char>('!' + x % 90));
  }
  CachedBody body(std::make_shared<const std::string>(text), "t-1", "application/json", dir);
  // A body lives either in a file or in memory, and size() and bytes() work the same for both.
  ASSERT_TRUE(body.body().file);
  EXPECT_FALSE(body.body().memory);
  EXPECT_EQ(body.body().size(), text.size());
  EXPECT_EQ(*body.body().bytes(), text);
  // Unnamed: nothing is left in the folder, however the program ends.
  EXPECT_TRUE(fs::is_empty(dir));

  Response plain = answer_cached(get({}), body);
  ASSERT_TRUE(plain.file_body);
  // For a file reply body_view() is empty, so the length has to come from body_size().
  EXPECT_EQ(plain.body_size(), text.size());
  EXPECT_TRUE(plain.body_view().empty());

  Request zipped = get({{"accept-encoding", "gzip"}});
  ASSERT_TRUE(gzip_pending(zipped, body));
  ASSERT_NE(body.gzip(), nullptr);
  Response z = answer_cached(zipped, body);
  ASSERT_TRUE(z.file_body);
  EXPECT_EQ(gunzip(*z.file_body->read_all()), text);
  EXPECT_TRUE(fs::is_empty(dir));

  // Below the threshold, or with no folder, a body stays in memory.
  CachedBody small(std::make_shared<const std::string>(text.substr(0, kFileBodyMinimum - 1)), "s",
                   "application/json", dir);
  // One byte under the minimum, with a folder given, so size alone decides here; in the next case
  // only the folder is absent.
  EXPECT_TRUE(small.body().memory);
  CachedBody no_dir(std::make_shared<const std::string>(text), "n", "application/json");
  EXPECT_TRUE(no_dir.body().memory);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::api
