/*
 * Holds the catalog text code to reference writers and parsers, byte for byte. rich_catalog()
 * supplies records with awkward strings, extreme numbers and absent values, and writer_text()
 * turns them into the text that the serialiser must reproduce. The same text then goes to
 * CatalogTextCheck, which compares it with known records to give spans, and to the exact reader,
 * which gets records and spans from the text alone; the two must agree. The reader works in one
 * pass and in parallel runs, through windows of many sizes, since neither may alter the result.
 * The last tests feed it texts altered by hand and then by random edits.
 */
#include "library/catalog_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "library/catalog_text_reader.hpp"
#include "support/catalog_reference_text.hpp"

namespace tavrin {
namespace {

// Fields vary with different moduli of i, so present, empty and absent values meet in many
// combinations. Other tests pick records by index, and GivesUpOnEveryOtherText searches for the
// literal file size 2000006 of record 2 (2 * 1000003), so changing a formula here can break them.
Catalog rich_catalog() {
  Catalog c;
  c.version = 4294967295u;
  // Every byte value a string can hold that needs escaping, at every offset of an eight-byte
  // word, between plain ASCII and multi-byte UTF-8.
  std::string all_escapes;
  for (int b = 0; b < 0x20; ++b) all_escapes.push_back(static_cast<char>(b));
  // Solidus and 0x7F belong here because they must come out unescaped. With the 32 control bytes
  // this makes 36 bytes, so the largest substr offset below, 29, still leaves a seven-byte tail.
  all_escapes += "\"\\/\x7f";
  for (int i = 0; i < 40; ++i) {
    Asset a;
    // Zero-padded to twelve digits: 7 ends in 000000000007 and 39 in 000000000039, so ids have one
    // length and stay unique.
    a.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') +
           std::to_string(i);
    a.source_url = "https://example.com/" + std::string(static_cast<size_t>(i % 9), 'x') + "?q=\"" +
                   all_escapes.substr(static_cast<size_t>(i % 30)) + "\"";
    a.source_domain = i % 3 ? "example.com" : "";
    // Zero to seven leading spaces shift the multi-byte characters and the escapes through all
    // eight positions within a word.
    a.page_title = std::string(static_cast<size_t>(i % 8), ' ') + "Größe 東京 😀 \\ \t end";
    a.page_url = "https://example.com/page\r\n" + std::to_string(i);
    a.type = static_cast<AssetType>(i % 5);
    a.mime_type = "image/svg+xml";
    a.file_name = a.id + ".svg";
    a.original_name = i % 2 ? "naïve\x01name.svg" : "";
    // Record 0 carries the largest 64-bit value and record 1, below, the largest 32-bit width: one
    // more would overflow the field.
    a.file_size = i == 0 ? 18446744073709551615ull : static_cast<uint64_t>(i) * 1000003;
    if (i % 2) a.width = i == 1 ? 4294967295u : static_cast<uint32_t>(i);
    // A height of zero is a value, not an absence: record 4 has height 0, record 3 has none, and
    // the text must keep them apart.
    if (i % 3) a.height = 0;
    a.saved_at = "2026-01-02T03:04:05.123456789+00:00";
    if (i % 4) a.tags = {"a", "", "ünï", all_escapes.substr(static_cast<size_t>(i % 7), 5)};
    if (i % 5 == 1) a.description = "";
    if (i % 5 == 2) a.description = "line\nbreak \"quoted\" \u00e9 " + all_escapes;
    // Records 0, 6, 12 and so on get no palette. Records 3, 9, 15 and so on get two colours here
    // and then an empty list from the next line, so the order of the two lines matters.
    if (i % 6) a.color_palette = std::vector<std::string>{"#000000", "#FFFFFF"};
    if (i % 6 == 3) a.color_palette = std::vector<std::string>{};
    if (i % 7) a.category = i % 2 ? "photo" : "";
    a.ai_enriched = i % 2;
    c.assets.push_back(std::move(a));
  }
  return c;
}

TEST(CatalogText, SameBytesAsTheGenericWriter) {
  Catalog c = rich_catalog();
  EXPECT_EQ(serialize_catalog(c), writer_text(c));
  EXPECT_EQ(serialize_catalog(Catalog{}), writer_text(Catalog{}));
  // A single record is the case in which no separator is written.
  Catalog one;
  one.assets.push_back(c.assets[3]);
  EXPECT_EQ(serialize_catalog(one), writer_text(one));
}

TEST(CatalogText, AssetTextsJoinIntoTheFile) {
  Catalog c = rich_catalog();
  std::string joined = catalog_text_head(c.version);
  for (size_t i = 0; i < c.assets.size(); ++i) {
    // The separator goes between records only: 40 records take 39 of them.
    if (i) joined += kCatalogTextSeparator;
    joined += asset_text(c.assets[i]);
  }
  joined += catalog_text_tail(false);
  EXPECT_EQ(joined, writer_text(c));
  // An empty catalog closes differently from a filled one, hence the flag. This line also relies
  // on a default Catalog having version 1.
  EXPECT_EQ(catalog_text_head(1) + std::string(catalog_text_tail(true)), writer_text(Catalog{}));
}

TEST(CatalogText, StringsAreEscapedOnlyWhereJsonRequires) {
  struct Case {
    std::string in, out;
  };
  // The backslash after 12345678 is the ninth byte, the first one past a full eight-byte word. The
  // case with a NUL passes its length, because a bare literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text longer than a word", R"("plain text longer than a word")"},
      {"\"", R"("\"")"},
      {"12345678\\", R"("12345678\\")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\b\f\n\r\t\x1f", R"("\b\f\n\r\t\u001f")"},
      {"/ \x7f é 😀", "\"/ \x7f é 😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    std::string reference;
    json::append_escaped(reference, c.in);
    // Compared with the literal as well as with json::append_escaped, so a mistake shared by both
    // escapers still shows.
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out, reference);
  }
}

// Runs the check over `text` with the records of `c`, as the store does while parsing.
std::optional<std::vector<TextSpan>> check_text(std::string_view text, const Catalog& c) {
  // Records must be added in file order, while the version is needed only at the end. Any mismatch
  // gives nullopt instead of spans.
  CatalogTextCheck check(text);
  for (const Asset& a : c.assets) check.add(a);
  return check.finish(c.version);
}

TEST(CatalogText, TheCheckFindsEachRecordInTheStoresOwnFormOnly) {
  Catalog c = rich_catalog();
  const std::string text = writer_text(c);
  auto spans = check_text(text, c);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), c.assets.size());
  for (size_t i = 0; i < c.assets.size(); ++i)
    EXPECT_EQ(text.substr((*spans)[i].at, (*spans)[i].size), asset_text(c.assets[i])) << i;
  EXPECT_TRUE(check_text(writer_text(Catalog{}), Catalog{}));

  // Any other bytes, even ones that parse to the same records, are not this form.
  const size_t second = (*spans)[1].at;
  struct Case {
    const char* what;
    std::string text;
    Catalog catalog;
  };
  Catalog other_version = c;
  other_version.version = 7;
  Catalog fewer = c;
  fewer.assets.pop_back();
  Catalog swapped = c;
  std::swap(swapped.assets[0], swapped.assets[1]);
  const std::vector<Case> cases = {
      {"a space in the head", " " + text, c},
      {"a space before a record", text.substr(0, second) + " " + text.substr(second), c},
      {"another separator", text.substr(0, second - 1) + ", " + text.substr(second), c},
      {"a changed byte inside a record",
       [&] {
         std::string t = text;
         // Flipping one bit keeps the length, so every later record stays at its offset and only
         // comparing the content can reveal the change.
         t[(*spans)[5].at + 10] ^= 1;
         return t;
       }(),
       c},
      {"a tail without its line feed", text.substr(0, text.size() - 1), c},
      {"bytes after the tail", text + "\n", c},
      {"the version of the head differs", text, other_version},
      {"a record more in the text", text, fewer},
      {"records in another order", text, swapped},
      {"a compact file", "{\"version\":4294967295,\"assets\":[]}", Catalog{}},
  };
  for (const auto& k : cases) EXPECT_FALSE(check_text(k.text, k.catalog)) << k.what;
}

// The exact reader over `text`: the records, version and spans when it takes the text.
struct ExactRead {
  Catalog catalog;
  std::vector<TextSpan> spans;
};
std::optional<ExactRead> read_exact(std::string_view text, size_t window = size_t{1} << 20) {
  ExactRead out;
  // Records may arrive before the reader gives up; they are dropped with `out`, so a caller never
  // sees part of a catalog.
  auto got = read_exact_catalog_text(
      text, [&](Asset&& a) { out.catalog.assets.push_back(a); }, window);
  if (!got) return std::nullopt;
  EXPECT_EQ(got->bytes, text.size());
  out.catalog.version = got->version;
  out.spans = std::move(got->spans);
  return out;
}

// The same through read_exact_catalog_runs, the records put together in the order of their runs.
std::optional<ExactRead> read_exact_in_runs(std::string_view text, unsigned runs,
                                            size_t window = size_t{1} << 20) {
  // One vector for each run lets the threads append without a lock, as long as a run stays on one
  // thread. The set of thread ids is shared, so it needs the mutex.
  std::vector<std::vector<Asset>> by_run(runs);
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Reads by position and keeps no state between calls, so several runs can use it at once. Zero
  // means the end of the text.
  TextAt at = [&](uint64_t from, char* to, size_t room) -> ssize_t {
    if (from >= text.size()) return 0;
    size_t n = std::min<size_t>(room, text.size() - from);
    std::memcpy(to, text.data() + from, n);
    return static_cast<ssize_t>(n);
  };
  auto got = read_exact_catalog_runs(
      at, text.size(), runs,
      [&](unsigned run, Asset&& a) {
        {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
        }
        EXPECT_LT(run, runs);
        by_run.at(run).push_back(a);
      },
      window);
  if (!got) return std::nullopt;
  EXPECT_EQ(got->bytes, text.size());
  ExactRead out;
  out.catalog.version = got->version;
  // Joining by run number restores file order, whichever run finished first.
  for (auto& r : by_run) out.catalog.assets.insert(out.catalog.assets.end(), r.begin(), r.end());
  out.spans = std::move(got->spans);
  // One thread a run that had records.
  size_t with_records = 0;
  for (auto& r : by_run) with_records += r.empty() ? 0 : 1;
  // An empty catalog gives zero on both sides.
  EXPECT_EQ(threads.size(), with_records);
  return out;
}

bool same_spans(const std::vector<TextSpan>& a, const std::vector<TextSpan>& b) {
  // The form of std::equal with both ends also compares lengths, so a missing or extra span is a
  // difference.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](TextSpan x, TextSpan y) { return x.at == y.at && x.size == y.size; });
}

TEST(CatalogTextReader, ReadsTheStoresOwnFormToTheRecordsAndSpansOfTheGeneralParser) {
  Catalog rich = rich_catalog();
  Catalog one;
  one.assets.push_back(rich.assets[3]);
  for (const Catalog& c : {rich, one, Catalog{}}) {
    const std::string text = writer_text(c);
    auto spans = check_text(text, c);
    ASSERT_TRUE(spans);
    // Through windows smaller than a record, than the head, and larger than the text.
    for (size_t window : {1, 7, 100, 1000, 1 << 20}) {
      auto exact = read_exact(text, window);
      ASSERT_TRUE(exact) << window;
      EXPECT_EQ(exact->catalog, c) << window;
      EXPECT_TRUE(same_spans(exact->spans, *spans)) << window;
      // In runs side by side: the same records in the same order, and the same spans.
      for (unsigned runs : {1u, 2u, 3u, 7u, 64u}) {
        auto in_runs = read_exact_in_runs(text, runs, window);
        ASSERT_TRUE(in_runs) << window << " " << runs;
        EXPECT_EQ(in_runs->catalog, c) << window << " " << runs;
        EXPECT_TRUE(same_spans(in_runs->spans, *spans)) << window << " " << runs;
      }
    }
  }
  // A text that cannot be read to its end is not taken.
  const std::string text = writer_text(rich);
  size_t given = 0;
  TextSource failing = [&](char* to, size_t room) -> ssize_t {
    // Once more than half has been handed out the next call fails, so the source reports an error
    // before it could ever report the end.
    if (given > text.size() / 2) return -1;
    size_t n = std::min(room, text.size() - given);
    std::memcpy(to, text.data() + given, n);
    given += n;
    return static_cast<ssize_t>(n);
  };
  EXPECT_FALSE(read_exact_catalog(
      failing, [](Asset&&) {}, 64));
}

// Every text the reader takes must be exactly the serialiser's bytes for the records it read, and
// read to the same records through the general parser; it gives up on anything else.
void expect_taken_only_in_the_exact_form(std::string_view text, const std::string& what) {
  auto exact = read_exact(text);
  // Refusing is always acceptable here. That the proper form is taken has to be asserted
  // elsewhere, or a reader that refuses everything would pass.
  if (!exact) return;
  auto general = parse_catalog(text);
  ASSERT_TRUE(general) << what;
  EXPECT_EQ(exact->catalog, *general) << what;
  EXPECT_EQ(serialize_catalog(exact->catalog), text) << what;
  auto spans = check_text(text, *general);
  ASSERT_TRUE(spans) << what;
  EXPECT_TRUE(same_spans(exact->spans, *spans)) << what;
}

TEST(CatalogTextReader, GivesUpOnEveryOtherText) {
  Catalog c;
  // Plain values replace the rich ones so that the substitutions below have known text to find.
  Asset a = rich_catalog().assets[2];
  a.page_title = "Plain";
  a.description = "d";
  a.width = 7;
  c.assets.push_back(a);
  const std::string text = writer_text(c);
  ASSERT_TRUE(read_exact(text));
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Replaces the first match only. If `from` is missing, replace() throws on npos, so a case
    // cannot silently test the unchanged text.
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a space in the head", " " + text},
      {"a compact file", "{\"version\":1,\"assets\":[]}"},
      {"a solidus escaped", with("\"Plain\"", "\"Pl\\/ain\"")},
      {"a letter escaped", with("\"Plain\"", "\"\\u0050lain\"")},
      {"a line feed in the long form", with("\"Plain\"", "\"\\u000aPlain\"")},
      {"upper-case hex digits", with("\"Plain\"", "\"\\u001FPlain\"")},
      {"a tab written as it is", with("\"Plain\"", "\"Pl\tain\"")},
      {"an unknown escape", with("\"Plain\"", "\"\\xPlain\"")},
      {"an overlong UTF-8 form", with("\"Plain\"", "\"\xC0\xAFPlain\"")},
      {"a UTF-16 surrogate in UTF-8", with("\"Plain\"", "\"\xED\xA0\x80Plain\"")},
      {"a UTF-8 sequence cut short", with("\"Plain\"", "\"Plain\xE6\x9D\"")},
      {"a byte that starts no UTF-8 sequence", with("\"Plain\"", "\"\xF8Plain\"")},
      {"a leading zero", with("\"width\": 7", "\"width\": 07")},
      {"a negative number", with("\"width\": 7", "\"width\": -7")},
      {"a fraction", with("\"width\": 7", "\"width\": 7.0")},
      {"a width past 32 bits", with("\"width\": 7", "\"width\": 4294967296")},
      {"a file size past 64 bits",
       with("\"fileSize\": 2000006", "\"fileSize\": 18446744073709551616")},
      {"a version past 32 bits", with("\"version\": 1", "\"version\": 4294967296")},
      {"an unknown type", with("\"type\": \"", "\"type\": \"x")},
      {"a value missing", with("\"category\": ", "\"category\": ,")},
      {"a member missing", with(",\n      \"savedAt\"", "\n      \"savedAt\"")},
      {"null for a required string", with("\"mimeType\": \"image/svg+xml\"", "\"mimeType\": null")},
      {"another indentation", with("\n      \"type\"", "\n     \"type\"")},
      {"a tail without its line feed", text.substr(0, text.size() - 1)},
      {"bytes after the tail", text + " "},
      {"a second record after a comma and space",
       with("\n    }", "\n    }, " + asset_text(a).substr(1))},
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(read_exact(k.text)) << k.what;
    // A window of 16 bytes is shorter than many members, so the same faults must also be noticed
    // across window edges.
    EXPECT_FALSE(read_exact(k.text, 16)) << k.what;
    // Returns at once for a refused text; it adds detail only when a case was wrongly taken.
    expect_taken_only_in_the_exact_form(k.text, k.what);
  }
}

TEST(CatalogTextReader, TakesNoMutatedTextThatIsNotTheSerialisersOwn) {
  Catalog c;
  for (size_t i : {1, 2, 3, 5}) c.assets.push_back(rich_catalog().assets[i]);
  const std::string text = writer_text(c);
  ASSERT_TRUE(read_exact(text));
  // Bytes that matter to the form: structure, escapes, digits, UTF-8 lead and trail bytes.
  const std::string interesting = std::string("\"\\/,:[]{} \n\t0179aefnrtu-.") + "\x00\x1f\x7f" +
                                  "\x80\xbf\xc0\xc3\xe0\xed\xf0\xf4\xff";
  // The fixed seed repeats the same edits on each run. Window sizes and run counts draw from this
  // generator too, so adding or removing a draw changes the edits of all later rounds.
  std::mt19937 rng(1234);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = text;
    size_t edits = 1 + rng() % 2;
    for (size_t e = 0; e < edits; ++e) {
      size_t at = rng() % t.size();
      char b = interesting[rng() % interesting.size()];
      switch (rng() % 3) {
        case 0:
          // This may pick the byte already there; the text is then unchanged and must be taken.
          t[at] = b;
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          t.erase(at, 1);
      }
    }
    // The window's size must not change the answer.
    auto exact = read_exact(t);
    const bool whole = exact.has_value();
    EXPECT_EQ(read_exact(t, 1 + rng() % 600).has_value(), whole) << round;
    // Nor do runs read side by side, wherever the text is split (some rounds: each starts threads).
    if (round % 8 == 0) {
      auto in_runs = read_exact_in_runs(t, 2 + rng() % 3, 1 + rng() % 600);
      EXPECT_EQ(in_runs.has_value(), whole) << round;
      if (in_runs && exact) {
        EXPECT_EQ(in_runs->catalog, exact->catalog) << round;
        EXPECT_TRUE(same_spans(in_runs->spans, exact->spans)) << round;
      }
    }
    if (whole) ++taken;
    expect_taken_only_in_the_exact_form(t, "round " + std::to_string(round));
    // An ASSERT inside the helper leaves only the helper, so the loop has to look for failures
    // itself; it stops at the first bad round.
    if (HasFailure()) break;
  }
  // Some edits keep the form (a digit for a digit, a letter for a letter): those are taken.
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace tavrin
