/*
 * Exercises the small base helpers: time and uuid formatting, base64, text, plain file names,
 * writing and comparing files, the coroutine runtime and the string view set. Results are held
 * against fixed strings, a pattern or, for the set, std::set as a model. The file tests each work
 * in a folder of their own below the temporary directory, with a uuid in its name so that runs do
 * not meet.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/plain_name.hpp"
#include "base/runtime.hpp"
#include "base/set_aside.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "base/view_set.hpp"
#include "base/write_all.hpp"

namespace tavrin {
namespace {

TEST(Clock, Rfc3339UsesAsManyFractionDigitsAsNeeded) {
  using namespace std::chrono;
  SystemTime base = sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{3};
  EXPECT_EQ(rfc3339_utc(base), "2024-03-09T07:05:03+00:00");
  // The fraction has no digits, three, six or nine: 120 ms gives .120 and 1 µs gives .000001, with
  // zeros kept to fill the group.
  EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2024-03-09T07:05:03.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds{1}), "2024-03-09T07:05:03.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds{123456789}), "2024-03-09T07:05:03.123456789+00:00");
  EXPECT_EQ(utc_stamp_for_file_name(base), "20240309T070503Z");
}

TEST(Uuid, VersionFourLowerCase) {
  // The fixed 4 is the version digit; the fourth group starts with 8, 9, a or b because its top
  // two bits are the variant, 10.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
}

TEST(Base64, StandardAlphabetPaddedRoundTrip) {
  // The last case reaches the end of the alphabet: ff fe fd splits into the six-bit values 63, 63,
  // 59 and 61, which are / / 7 9.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base64_encode(plain), enc);
    EXPECT_EQ(base64_decode(enc), plain);
  }
  EXPECT_FALSE(base64_decode("Zg="));
  EXPECT_FALSE(base64_decode("Z=g="));
}

TEST(Text, LowerTrimAndPrefix) {
  EXPECT_EQ(unicode_lower("PNG"), "png");
  // Lower-casing looks at the context: Σ becomes σ at the start of a word and ς at its end.
  EXPECT_EQ(unicode_lower("ÉTÉ ΣΑΣ"), "été σας");
  EXPECT_EQ(trim_unicode_space("\u3000\t red \u00a0"), "red");
  EXPECT_EQ(trim_unicode_space("   "), "");
  // The limit counts bytes: é takes two, so 2 would cut it in half and 3 holds the whole text.
  EXPECT_EQ(utf8_prefix("aé", 2), "a");  // never splits é
  EXPECT_EQ(utf8_prefix("aé", 3), "aé");
  EXPECT_FALSE(is_valid_utf8("\xff"));
}

TEST(Text, Utf8LossyReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // E2 82 is a good start cut short, so it gives one mark; after ED only 80 to 9F may follow, so
  // ED, A0 and 80 give one each. Some texts are joined from two strings because the next letter
  // would otherwise be read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // well-formed
      {std::string("a\x80") + "b", "a" + r + "b"},                       // lone continuation byte
      {"\xC0\xAF", r + r},                       // never a lead byte, then a stray
      {std::string("\xE2\x82") + "a", r + "a"},  // cut short: one for both bytes
      {"\xED\xA0\x80", r + r + r},               // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"x\xF0\x9F\x98", "x" + r},                // cut by the end of the text
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(PlainFileName, OnlyOneComponentThatStaysInItsFolder) {
  // The names . and .. are refused as wholes, not as prefixes, so ..a passes. The length 3 keeps
  // the NUL inside the string, which would otherwise end at it.
  const std::pair<std::string, bool> cases[] = {
      {"a.png", true}, {"..a", true},  {"", false},   {".", false},
      {"..", false},   {"a/b", false}, {"/a", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_file_name(name), plain) << name;
}

TEST(WriteAll, WritesEverythingOrSaysWhy) {
  // More than a pipe holds, drained by another thread: write_all continues after partial writes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(1 << 20, 'x');
  big[12345] = 'y';
  std::string got;
  // The reader must run while the write goes on, or a full pipe would block write_all for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], big));
  ::close(fds[1]);
  // Closing the write end lets read return 0 and ends the loop; only after the join may this
  // thread look at got.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
  errno = 0;
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("tavrin-aw-" + uuid_v4());
  fs::create_directories(dir);
  fs::path target = dir / "catalog.json";
  ASSERT_TRUE(atomic_write(target, "one"));
  ASSERT_TRUE(atomic_write(target, "two"));
  EXPECT_EQ(*read_file(target), "two");
  // The temporary file lies beside the target and takes its name with the extension changed:
  // catalog.json goes through catalog.tmp.
  EXPECT_FALSE(fs::exists(dir / "catalog.tmp"));
  // A target in a missing folder fails and says where.
  auto r = atomic_write(dir / "missing" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing"), std::string::npos);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  // A folder where the temporary file goes: the write fails, the target keeps its bytes.
  fs::create_directories(dir / "catalog.tmp");
  r = atomic_write(target, "three");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().message,
            "cannot write " + (dir / "catalog.tmp").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(*read_file(target), "two");
  fs::remove_all(dir);
}

TEST(SetAside, TakesTheFirstFreeNameAndNeverReplacesAFile) {
  fs::path dir = fs::temp_directory_path() / ("tavrin-sa-" + uuid_v4());
  fs::create_directories(dir);
  auto name_for = [&](int n) { return dir / ("kept-" + std::to_string(n)); };
  ASSERT_TRUE(write_file(dir / "kept-1", "older"));
  ASSERT_TRUE(write_file(dir / "broken", "first"));
  // Candidates are tried from 1 upwards: kept-1 is taken, so the file goes to kept-2. A try with 0
  // would have found kept-0 free.
  auto moved = set_aside(dir / "broken", name_for);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, dir / "kept-2");
  EXPECT_EQ(*read_file(dir / "kept-1"), "older");
  EXPECT_EQ(*read_file(dir / "kept-2"), "first");
  EXPECT_FALSE(fs::exists(dir / "broken"));
  // Nothing to move: fails and names the file.
  auto missing = set_aside(dir / "broken", name_for);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_NE(missing.error().message.find((dir / "broken").string()), std::string::npos);
  fs::remove_all(dir);
}

TEST(FileEquals, ComparesWholeContent) {
  fs::path dir = fs::temp_directory_path() / ("tavrin-fe-" + uuid_v4());
  fs::create_directories(dir);
  std::string big(200000, 'a');
  ASSERT_TRUE(write_file(dir / "f", big));
  EXPECT_TRUE(*file_equals(dir / "f", big));
  std::string other = big;
  other[150000] = 'b';  // differs past the first pieces
  EXPECT_FALSE(*file_equals(dir / "f", other));
  EXPECT_FALSE(*file_equals(dir / "f", big + "x"));
  EXPECT_FALSE(*file_equals(dir / "f", big.substr(1)));
  ASSERT_TRUE(write_file(dir / "empty", ""));
  EXPECT_TRUE(*file_equals(dir / "empty", ""));
  // No star here: the result itself is tested, since a missing file is an error and not a plain
  // no.
  EXPECT_FALSE(file_equals(dir / "missing", ""));
  fs::remove_all(dir);
}

TEST(Runtime, BlockingRunsOffTheIoThreadsAndReturnsTheValue) {
  Runtime rt(2, 2);
  auto task = []() -> Task<std::string> {
    auto io_thread = std::this_thread::get_id();
    auto op = blocking([io_thread] { return std::this_thread::get_id() != io_thread; });
    bool elsewhere = co_await std::move(op);
    // An exception thrown in the work must come out of the co_await, so the final ok:boom proves
    // both the other thread and the rethrow.
    auto op2 = blocking([]() -> std::string { throw std::runtime_error("boom"); });
    try {
      co_await std::move(op2);
    } catch (const std::exception& e) {
      co_return std::string(elsewhere ? "ok:" : "same:") + e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_sync(task()), "ok:boom");
}

TEST(ViewSet, AgreesWithAnOrderedSetWhileItGrows) {
  // Started far too small, so it grows many times; keys of every length around the eight-byte
  // steps of the hash, ids and file names alike, each inserted twice, and the empty string.
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    keys.push_back(uuid_v4());
    keys.push_back(keys.back() + ".png");
    keys.push_back(std::string(static_cast<size_t>(i % 19), static_cast<char>('a' + i % 7)));
  }
  ViewSet set(1);
  // The model holds views into keys, so keys must not change from here on.
  std::set<std::string_view> model;
  // Only every second key goes in, but short runs repeat: index 5 (i = 1) is b, and so is index
  // 404 (i = 134). The model, not the parity of the index, therefore says what must be found.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < keys.size(); i += 2) {
      set.insert(keys[i]);
      model.insert(keys[i]);
    }
  EXPECT_EQ(set.size(), model.size());
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(set.contains(keys[i]), model.contains(keys[i])) << i << " " << keys[i];
  EXPECT_FALSE(set.contains(uuid_v4()));
  EXPECT_FALSE(ViewSet().contains(""));
}

}  // namespace
}  // namespace tavrin
