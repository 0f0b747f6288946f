/*
 * Runs media jobs through a pool of separate worker processes, using a test executable whose
 * behaviour is chosen by the job's id. A job either comes back as an outcome or fails with a
 * message saying how the worker ended, and the tests follow process ids to see whether a worker
 * was reused, replaced or collected. Later tests check that a worker does not outlive its program,
 * that its results equal those of the in-process step, and how limits are read from the
 * environment.
 */
#include "ingest/media_worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <thread>

#include "ingest/in_process_media_runner.hpp"
#include "support.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every test changes its own copy. The 20 s timeout is there to stop a stuck job; only the hang
// case sets a short one to reach it.
MediaWorkerPool::Options options() {
  MediaWorkerPool::Options o;
  o.executable = TAVRIN_TEST_WORKER;
  o.limits.timeout = 20s;
  return o;
}

MediaJob job(std::string id, std::string source = "/inbox/a.png") {
  return MediaJob{AssetType::Image, false, std::move(source), "/thumbs", std::move(id)};
}

// The test worker reports its process id in the height field. A failed result or a missing height
// gives 0, so the ids are meaningful only for runs that succeeded.
uint32_t worker_pid(const Result<MediaOutcome>& r) { return r && r->height ? *r->height : 0; }

TEST(MediaWorker, AnswersAndIsReused) {
  MediaWorkerPool pool(options());
  MediaJob j = job("echo", "/inbox/\xFF.png");
  j.website = true;
  auto first = pool.run(j);
  ASSERT_TRUE(first) << first.error().message;
  // The width echoes the length of the path in bytes: 12 for this one, with the byte FF counted as
  // one, which shows that it arrived unchanged.
  EXPECT_EQ(first->width, j.source.native().size());
  EXPECT_EQ(first->palette, std::vector<std::string>{"echo"});
  EXPECT_TRUE(first->thumbnail_written);
  auto second = pool.run(job("echo"));
  ASSERT_TRUE(second);
  EXPECT_EQ(worker_pid(first), worker_pid(second));
  EXPECT_EQ(pool.idle_workers().size(), 1u);
}

// Each way a worker can end abnormally fails its job with a message saying what happened; the
// next job gets a fresh worker and succeeds.
TEST(MediaWorker, AbnormalEndsFailTheJobOnly) {
  struct Case {
    const char* id;
    std::chrono::milliseconds timeout;
    uint64_t memory_mib;
    std::string expected;  // exact message; empty: any "media worker ..." message
  };
  const Case cases[] = {
      {"crash", 20s, 2048, "media worker crashed (signal 11)"},
      {"hang", 200ms, 2048, "media worker timed out after 0.2 s"},
      {"exit3", 20s, 2048, "media worker exited with status 3"},
      // Sanitizers cannot run under an address-space limit; theirs ends the worker as a crash.
      {"hog", 20s, 64, kSanitized ? "" : "media worker ran out of memory (limit 64 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto o = options();
    o.limits.timeout = c.timeout;
    o.limits.memory_mib = c.memory_mib;
    MediaWorkerPool pool(o);
    // This run starts the worker that the failing job then reuses, so its process id is the one
    // expected to be gone afterwards.
    auto before = pool.run(job("echo"));
    ASSERT_TRUE(before);
    auto failed = pool.run(job(c.id));
    ASSERT_FALSE(failed);
    if (c.expected.empty())
      EXPECT_TRUE(failed.error().message.starts_with("media worker ")) << failed.error().message;
    else
      EXPECT_EQ(failed.error().message, c.expected);
    EXPECT_TRUE(pool.idle_workers().empty());
    auto after = pool.run(job("echo"));
    ASSERT_TRUE(after) << after.error().message;
    // Signal 0 in the check below sends nothing and only asks whether the process exists. A zombie
    // would still be found, so a failing call shows that the worker was waited for.
    EXPECT_NE(worker_pid(before), worker_pid(after));
    // The dead worker has been collected, not left behind.
    EXPECT_NE(::kill(static_cast<pid_t>(worker_pid(before)), 0), 0);
  }
}

// An exception is caught inside the worker and sent back as an error, so the process lives on and
// serves the next job, unlike the abnormal ends above.
TEST(MediaWorker, AThrowingJobKeepsItsWorker) {
  MediaWorkerPool pool(options());
  auto before = pool.run(job("echo"));
  auto failed = pool.run(job("throw"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "media step failed: boom");
  auto after = pool.run(job("echo"));
  EXPECT_EQ(worker_pid(before), worker_pid(after));
}

TEST(MediaWorker, AnIdleWorkerEndsAndIsReplaced) {
  auto o = options();
  o.idle_exit = 50ms;
  MediaWorkerPool pool(o);
  auto first = pool.run(job("echo"));
  ASSERT_TRUE(first);
  // Well past the 50 ms idle limit, so the worker has ended by itself before the next job, which
  // must succeed all the same.
  std::this_thread::sleep_for(300ms);
  auto second = pool.run(job("echo"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(worker_pid(first), worker_pid(second));
}

TEST(MediaWorker, ConcurrentJobsGetWorkersOfTheirOwn) {
  auto o = options();
  o.max_idle = 2;
  MediaWorkerPool pool(o);
  // The vector is sized before the threads start and each thread writes only its own element, so
  // no lock is needed.
  std::vector<Result<MediaOutcome>> results(3, fail(ErrorKind::Unavailable, "not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { results[i] = pool.run(job("slow")); });
  for (auto& t : threads) t.join();
  std::set<uint32_t> pids;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    pids.insert(worker_pid(r));
  }
  EXPECT_EQ(pids.size(), 3u);
  EXPECT_EQ(pool.idle_workers().size(), 2u);  // the third was ended
}

// Whether a process has ended (a zombie nobody has collected yet counts as ended).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses.
  // Searching from the end handles "42 (a) b) Z 1": the last parenthesis is the one after b, and
  // two characters on stands Z.
  size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// A program killed while a worker runs its job takes the job with it, so nothing the job would
// still write can appear after the program has started again.
TEST(MediaWorker, AJobEndsWithTheProgramThatAskedForIt) {
  TempDir dir;
  pid_t program = -1;
  std::vector<std::string> args = {TAVRIN_TEST_WORKER, "--own-pool", dir.path().string()};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawn(&program, TAVRIN_TEST_WORKER, nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir.path() / "started"); }));
  // The file holds the worker's process id as text. The worker is a child of the program, not of
  // this test, so waitpid cannot be used on it and its end is read from /proc.
  pid_t worker = std::stoi(*read_file(dir.path() / "started"));
  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(test::eventually([&] { return process_ended(worker); }));
  ::kill(worker, SIGKILL);  // should it have survived after all
}

TEST(MediaWorker, AMissingExecutableIsAnError) {
  auto o = options();
  o.executable = "/nonexistent/tavrin";
  MediaWorkerPool pool(o);
  auto r = pool.run(job("echo"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("could not start the media worker: "))
      << r.error().message;
}

// A minimal RGB PNG writer for fixtures.
std::string png_rgb(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& px) {
  // PNG stores integers with the high byte first: 300 is written as 00 00 01 2C.
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The length counts the data alone, while the checksum covers the four type letters and the
  // data.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out,
         static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Each row starts with its filter type; 0 means the bytes are stored unfiltered.
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t c = px(x, y);
      raw.push_back(static_cast<char>(c >> 16));
      raw.push_back(static_cast<char>(c >> 8));
      raw.push_back(static_cast<char>(c));
    }
  }
  // compressBound gives the worst-case size. compress then overwrites zlen with the size used, and
  // the resize below cuts off the unused tail.
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  z.resize(zlen);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Eight bits per channel, RGB colour, then three zero bytes. The explicit length of 5 keeps
  // those zeros, where a plain literal would end at the first.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// What a worker hands back is what the media step gives in process, thumbnail bytes included.
TEST(MediaWorker, ResultsMatchTheInProcessStep) {
  TempDir dir;
  fs::path in = dir.path() / "in", a = dir.path() / "a", b = dir.path() / "b";
  for (const auto& p : {in, a, b}) fs::create_directories(p);
  // Three colours with distinct counts, so the palette order is fixed.
  test::write_text(in / "pic.png", png_rgb(300, 700, [](uint32_t x, uint32_t y) -> uint32_t {
                     // Gives 105000 red, 70000 green and 35000 blue pixels.
                     return y < 350 ? 0xff0000 : (x < 200 ? 0x00ff00 : 0x0000ff);
                   }));
  test::write_text(in / "drawing.svg",
                   R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="12">)"
                   R"(<rect width="24" height="12" fill="#ffffff"/></svg>)");
  test::write_text(in / "broken.png", "not a picture");
  MediaWorkerPool pool(options());
  InProcessMediaRunner local;
  struct Case {
    const char* file;
    AssetType type;
    bool website;
  };
  const Case cases[] = {{"pic.png", AssetType::Image, false},
                        {"pic.png", AssetType::Image, true},
                        {"drawing.svg", AssetType::Vector, false},
                        {"broken.png", AssetType::Image, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.website ? " website" : ""));
    // Both jobs share an id, and so a thumbnail name; separate output folders keep one from
    // overwriting the other.
    MediaJob here{c.type, c.website, in / c.file, a, "real"};
    MediaJob there{c.type, c.website, in / c.file, b, "real"};
    auto expected = local.run(here);
    auto got = pool.run(there);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *expected);
    // If neither side wrote a thumbnail, both read as "none" and match; if only one did, the check
    // fails.
    EXPECT_EQ(read_file(b / "real_thumb.jpg").value_or("none"),
              read_file(a / "real_thumb.jpg").value_or("none"));
    // Removed so that the next case cannot be compared against a thumbnail left over from this
    // one.
    fs::remove(a / "real_thumb.jpg");
    fs::remove(b / "real_thumb.jpg");
  }
}

// Unset variables give 2048 MiB and 60 s, and so do text that is no number and a negative timeout.
// Seconds may be fractional: 0.25 becomes 250 ms. The variables belong to the whole process, so
// they are cleared again at the end.
TEST(MediaWorker, LimitsFromTheEnvironment) {
  ::unsetenv("TAVRIN_MEDIA_WORKER_MEMORY_MIB");
  ::unsetenv("TAVRIN_MEDIA_WORKER_TIMEOUT_SECS");
  auto d = media_worker_limits_from_env();
  EXPECT_EQ(d.memory_mib, 2048u);
  EXPECT_EQ(d.timeout, 60s);
  ::setenv("TAVRIN_MEDIA_WORKER_MEMORY_MIB", "64", 1);
  ::setenv("TAVRIN_MEDIA_WORKER_TIMEOUT_SECS", "0.25", 1);
  auto set = media_worker_limits_from_env();
  EXPECT_EQ(set.memory_mib, 64u);
  EXPECT_EQ(set.timeout, 250ms);
  ::setenv("TAVRIN_MEDIA_WORKER_MEMORY_MIB", "lots", 1);
  ::setenv("TAVRIN_MEDIA_WORKER_TIMEOUT_SECS", "-1", 1);
  EXPECT_EQ(media_worker_limits_from_env().memory_mib, 2048u);
  EXPECT_EQ(media_worker_limits_from_env().timeout, 60s);
  ::unsetenv("TAVRIN_MEDIA_WORKER_MEMORY_MIB");
  ::unsetenv("TAVRIN_MEDIA_WORKER_TIMEOUT_SECS");
}

}  // namespace
}  // namespace tavrin
