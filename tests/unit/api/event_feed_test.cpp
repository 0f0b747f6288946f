#include "api/event_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "api/catalog_answer.hpp"
#include "base/fs.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::api {
namespace {

// One event as a client reads it off the stream.
struct Sse {
  std::string id, event, data;
  bool operator==(const Sse&) const = default;
};

// Splits stream text into events; comment lines are skipped.
std::vector<Sse> parse(std::string_view text) {
  std::vector<Sse> out;
  Sse cur;
  bool any = false;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty()) {
      if (any) out.push_back(cur);
      cur = {};
      any = false;
      continue;
    }
    if (line.front() == ':') continue;
    size_t colon = line.find(": ");
    std::string_view field = line.substr(0, colon), value = line.substr(colon + 2);
    any = true;
    if (field == "id") cur.id = value;
    if (field == "event") cur.event = value;
    if (field == "data") cur.data = value;
  }
  return out;
}

Asset make_asset(std::string id, std::string description = "") {
  Asset a;
  a.id = std::move(id);
  a.type = AssetType::Image;
  a.mime_type = "image/png";
  a.file_name = a.id + ".png";
  a.original_name = "ph\"oto\n.png";
  a.page_title = "Ünïcode";
  a.saved_at = "2026-01-01T00:00:00+00:00";
  if (!description.empty()) a.description = description;
  return a;
}

CatalogEvent write_event(uint64_t version, std::vector<CatalogChange> changes) {
  CatalogEvent e;
  e.version = version;
  e.changes = std::move(changes);
  return e;
}

CatalogChange change(CatalogChange::Kind kind, Asset a) {
  return {kind, std::make_shared<const Asset>(std::move(a))};
}

// The element /api/catalog answers for this asset: events carry the record in the same form.
std::string catalog_form(const Asset& a) {
  Catalog c;
  c.assets.push_back(a);
  std::string body = catalog_answer_body(c);
  auto v = json::parse_strict(body);
  return json::to_compact(v->as_object().at("assets").as_array().at(0));
}

// The run part of the feed's ids.
std::string run_of(const EventFeed& feed) {
  std::string id = feed.last_id();
  return id.substr(0, id.rfind('-'));
}

TEST(EventFeed, EventsArriveInOrderWithIdsAndCatalogVersions) {
  EventFeed feed;
  auto early = feed.subscribe(nullptr);
  feed.publish("processing-status",
               json::parse_strict(R"({"processing":true,"queueSize":2})").value());
  auto sub = feed.subscribe(nullptr);
  Asset added = make_asset("a1"), updated = make_asset("a2", "a \"quoted\"\nline");
  feed.catalog_changed(write_event(
      7, {change(CatalogChange::Kind::Added, added), change(CatalogChange::Kind::Updated, updated),
          change(CatalogChange::Kind::Removed, make_asset("a3"))}));
  CatalogEvent replaced;
  replaced.version = 8;
  replaced.replaced = true;
  feed.catalog_changed(replaced);
  feed.publish("embedding-progress", json::parse_strict(R"({"current":1,"total":3})").value());

  std::string run = run_of(feed);
  std::vector<Sse> want = {
      {run + "-2", "asset-added", "{\"asset\":" + catalog_form(added) + ",\"catalogVersion\":7}"},
      {run + "-3", "asset-updated",
       "{\"asset\":" + catalog_form(updated) + ",\"catalogVersion\":7}"},
      {run + "-4", "asset-removed", R"({"catalogVersion":7,"id":"a3"})"},
      {run + "-5", "reload", R"({"catalogVersion":8})"},
      {run + "-6", "embedding-progress", R"({"current":1,"total":3})"},
  };
  auto got = sub->take();
  ASSERT_TRUE(got);
  EXPECT_EQ(parse(*got), want);
  // A client that was there before also has the first event, in front of the rest.
  auto all = parse(*early->take());
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], (Sse{run + "-1", "processing-status", R"({"processing":true,"queueSize":2})"}));
  // Taken events are gone from the queue.
  EXPECT_EQ(sub->take(), std::string());
}

TEST(EventFeed, ResumesAfterLastEventIdOrAsksForAReload) {
  // Ten events of which the last four are kept.
  auto ten_events = [] {
    EventFeedLimits limits;
    limits.history = 4;
    auto feed = std::make_unique<EventFeed>(limits);
    feed->catalog_changed(write_event(3, {}));  // a write with no change tells only the version
    for (int i = 1; i <= 10; ++i)
      feed->publish("processing-status", json::value{{"processing", true}, {"queueSize", i}});
    return feed;
  };
  struct Case {
    std::string last_id;        // "R" stands for the feed's run
    std::vector<int> replayed;  // queueSize of the events given again; empty with reload
    bool reload;
  };
  const Case cases[] = {
      {"R-8", {9, 10}, false},
      {"R-6", {7, 8, 9, 10}, false},  // the oldest kept event is the next one
      {"R-10", {}, false},            // up to date: nothing
      {" R-9 ", {10}, false},
      {"R-5", {}, true},  // 6 is no longer kept
      {"R-0", {}, true},
      {"R-11", {}, true},        // not given yet
      {"ffffffff-9", {}, true},  // another run's id
      {"R-x", {}, true},
      {"R-", {}, true},
      {"", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_id);
    auto feed = ten_events();
    std::string run = run_of(*feed);
    std::string last_id = c.last_id;
    if (auto r = last_id.find('R'); r != std::string::npos) last_id.replace(r, 1, run);
    auto sub = feed->subscribe(&last_id);
    auto got = parse(*sub->take());
    if (c.reload) {
      EXPECT_EQ(got, (std::vector<Sse>{{run + "-10", "reload", "{\"catalogVersion\":3}"}}));
    } else {
      ASSERT_EQ(got.size(), c.replayed.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, run + "-" + std::to_string(c.replayed[i]));
        EXPECT_EQ(got[i].data,
                  "{\"processing\":true,\"queueSize\":" + std::to_string(c.replayed[i]) + "}");
      }
    }
    // Either way the stream goes on from there.
    feed->publish("embedding-rebuild-complete", nullptr);
    EXPECT_EQ(parse(*sub->take()),
              (std::vector<Sse>{{run + "-11", "embedding-rebuild-complete", "null"}}));
  }
}

TEST(EventFeed, StalledClientIsDroppedWithinItsBoundAndOthersGoOn) {
  EventFeedLimits limits;
  limits.client_events = 10;
  limits.client_bytes = 2000;
  EventFeed feed(limits);
  auto stalled = feed.subscribe(nullptr);
  auto reader = feed.subscribe(nullptr);
  std::string big(300, 'x');
  size_t read = 0;
  size_t most_queued = 0;
  for (int i = 0; i < 100; ++i) {
    feed.publish("processing-status", json::value{{"note", big}});
    most_queued = std::max(most_queued, stalled->queued_bytes());
    read += parse(*reader->take()).size();
  }
  EXPECT_TRUE(stalled->dropped());
  EXPECT_FALSE(reader->dropped());
  EXPECT_EQ(stalled->take(), std::nullopt);  // its stream has ended
  EXPECT_EQ(stalled->queued_bytes(), 0u);    // and what it held is freed
  EXPECT_LE(most_queued, limits.client_bytes);
  EXPECT_GT(most_queued, limits.client_bytes / 2);
  EXPECT_EQ(read, 100u);
  EXPECT_EQ(feed.dropped_clients(), 1u);
  // The count bound holds as well for small events.
  auto slow = feed.subscribe(nullptr);
  for (int i = 0; i < 10; ++i) feed.publish("embedding-rebuild-complete", nullptr);
  EXPECT_FALSE(slow->dropped());
  feed.publish("embedding-rebuild-complete", nullptr);
  EXPECT_TRUE(slow->dropped());
  // A dropped client that comes back resumes where it stopped, while the events are kept.
  std::string last = run_of(feed) + "-105";
  auto back = feed.subscribe(&last);
  auto resumed = parse(*back->take());
  ASSERT_EQ(resumed.size(), 6u);
  EXPECT_EQ(resumed[0].id, run_of(feed) + "-106");
}

TEST(EventFeed, ClosedStreamsLeaveTheFeed) {
  EventFeed feed;
  {
    auto a = feed.subscribe(nullptr);
    auto b = feed.subscribe(nullptr);
    EXPECT_EQ(feed.clients(), 2u);
    b->cancel();
    EXPECT_EQ(b->take(), std::nullopt);
    EXPECT_FALSE(b->dropped());
  }
  EXPECT_EQ(feed.clients(), 0u);
  feed.publish("embedding-rebuild-complete", nullptr);  // nobody to deliver to
}

// Collects what next() yields on a strand until `want` events came or the stream ended.
Task<std::string> read_until(std::shared_ptr<EventFeed::Subscription> sub, size_t want) {
  std::string all;
  for (;;) {
    auto op = sub->next();
    std::optional<std::string> piece = co_await std::move(op);
    if (!piece) break;
    all += *piece;
    if (parse(all).size() >= want) break;
  }
  co_return all;
}

TEST(EventFeed, NextWaitsForEventsPublishedOnOtherThreads) {
  auto& rt = test_runtime();
  EventFeed feed;
  auto sub = feed.subscribe(nullptr);
  auto strand = asio::make_strand(rt.io());
  auto done = asio::co_spawn(strand, read_until(sub, 200), asio::use_future);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&feed, t] {
      for (int i = 0; i < 50; ++i)
        feed.publish("processing-status", json::value{{"queueSize", t * 100 + i}});
    });
  for (auto& w : writers) w.join();
  auto events = parse(done.get());
  ASSERT_EQ(events.size(), 200u);
  // Ids follow one another with no gap and no repeat, each writer's events in its own order.
  std::string run = run_of(feed);
  std::vector<int> last(4, -1);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].id, run + "-" + std::to_string(i + 1));
    int n = std::stoi(events[i].data.substr(events[i].data.find(':') + 1));
    EXPECT_GT(n % 100, last[n / 100]);
    last[n / 100] = n % 100;
  }
}

TEST(EventFeed, NextEndsOnCancelAndSendsHeartbeatsWhenIdle) {
  auto& rt = test_runtime();
  EventFeedLimits limits;
  limits.heartbeat = std::chrono::milliseconds(20);
  EventFeed feed(limits);
  auto sub = feed.subscribe(nullptr);
  auto strand = asio::make_strand(rt.io());
  auto beat = asio::co_spawn(strand, sub->next(), asio::use_future);
  EXPECT_EQ(beat.get(), std::optional<std::string>(": heartbeat\n\n"));
  EventFeed quiet;  // the default period: nothing comes by itself
  auto waiting = quiet.subscribe(nullptr);
  auto ended = asio::co_spawn(strand, read_until(waiting, 1), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waiting->cancel();
  EXPECT_EQ(ended.get(), "");
}

TEST(EventFeed, CatalogEventsComeOnlyAfterTheirWriteIsOnDisk) {
  auto& rt = test_runtime();
  TempDir dir;
  auto store = std::make_shared<CatalogStore>(dir.path());
  auto feed = std::make_shared<EventFeed>();
  store->observe(EventFeed::observer(feed));
  ASSERT_TRUE(store->view_sync());  // the first read of the file is a reload; not watched here
  auto sub = feed->subscribe(nullptr);
  auto strand = asio::make_strand(rt.io());
  // Each change is started, its event awaited, and the file read the moment the event arrives,
  // while the change's caller may still be waiting for its answer.
  struct Step {
    std::function<Task<bool>()> change;
    std::string event;
    bool id_on_disk;
  };
  auto ok = [](auto op) -> Task<bool> {
    auto r = co_await std::move(op);
    co_return r.has_value();
  };
  Step steps[] = {
      {[&] { return ok(store->add_asset(make_asset("b1"))); }, "asset-added", true},
      {[&] { return ok(store->update_asset("b1", [](Asset& a) { a.category = "x"; })); },
       "asset-updated", true},
      {[&] { return ok(store->remove_asset("b1")); }, "asset-removed", false},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.event);
    auto answered = asio::co_spawn(rt.io(), step.change(), asio::use_future);
    auto piece = asio::co_spawn(strand, sub->next(), asio::use_future).get();
    std::string on_disk = read_file(dir / "catalog.json").value_or("");
    ASSERT_TRUE(piece);
    auto events = parse(*piece);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, step.event);
    EXPECT_EQ(on_disk.find("\"b1\"") != std::string::npos, step.id_on_disk);
    auto data = json::parse_strict(events[0].data).value().as_object();
    EXPECT_EQ(data.at("catalogVersion").as_int64(), static_cast<int64_t>(store->version()));
    EXPECT_TRUE(answered.get());
  }
}

}  // namespace
}  // namespace tavrin::api
