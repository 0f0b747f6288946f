/*
 * Numbers events, keeps the recent ones and queues them for the open streams. publish and
 * catalog_changed build the event data and hand it to Core::append, which passes each text to the
 * subscriptions. A stream's task takes its queue through next(), which sleeps on a timer until
 * text arrives, the stream ends or a heartbeat is due. Feed and subscriptions share one Core and
 * its mutex, and methods ending in _locked expect that mutex to be held.
 */
#include "api/event_feed.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <charconv>

#include "api/catalog_answer.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "library/catalog_text.hpp"

namespace tavrin::api {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::server");
  return l;
}

// A line that starts with a colon is a comment in Server-Sent Events, so clients ignore it. It has
// no id and leaves the client's last event id as it was.
constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

void append_uint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Held through shared_ptr by the feed and by each subscription, so a stream that outlives the feed
// still has a valid mutex to lock.
struct EventFeed::Core {
  explicit Core(EventFeedLimits l) : limits(l), run(uuid_v4_simple().substr(0, 8)) {}

  struct Kept {
    uint64_t seq;
    std::shared_ptr<const std::string> text;
  };

  const EventFeedLimits limits;
  const std::string run;

  mutable std::mutex mu;  // guards everything below and the subscriptions' queues
  // The number given last, so the next event gets seq + 1.
  uint64_t seq = 0;
  uint64_t catalog_version = 0;
  std::deque<Kept> history;
  // Plain pointers that own nothing: subscribe adds each one, and the subscription's destructor
  // removes it under mu.
  std::vector<Subscription*> subs;
  uint64_t dropped = 0;

  std::string id_text(uint64_t n) const {
    std::string id = run;
    id.push_back('-');
    append_uint(id, n);
    return id;
  }

  // The full text of an event numbered `n`.
  std::shared_ptr<const std::string> event_text(uint64_t n, std::string_view name,
                                                std::string_view data) const {
    // The blank line ends the event, as in "id: 1a2b3c4d-7", "event: reload", "data: {...}" and an
    // empty line. Neither name nor data may contain a line break, which would split the field;
    // compact JSON escapes those inside strings.
    auto text = std::make_shared<std::string>();
    text->reserve(32 + name.size() + data.size());
    text->append("id: ").append(id_text(n)).append("\nevent: ").append(name);
    text->append("\ndata: ").append(data).append("\n\n");
    return text;
  }

  std::string reload_data() const {
    std::string data = "{\"catalogVersion\":";
    append_uint(data, catalog_version);
    data.push_back('}');
    return data;
  }

  // Queues `text` for one subscription, dropping it when its bound would be passed. True when
  // it was dropped now. REQUIRES: mu held.
  bool deliver_locked(Subscription& s, const std::shared_ptr<const std::string>& text) {
    // An ended stream stays in subs until it is destroyed. Returning false here keeps it from
    // being counted as dropped a second time.
    if (s.ended_) return false;
    // The new event is counted before it is queued. With client_events at 2048, the 2048th waiting
    // event still fits and the next one drops the client. A text larger than client_bytes drops
    // even a client whose queue is empty.
    if (s.queue_.size() + 1 > limits.client_events ||
        s.queued_bytes_ + text->size() > limits.client_bytes) {
      s.end_locked(true);
      ++dropped;
      return true;
    }
    s.queue_.push_back(text);
    s.queued_bytes_ += text->size();
    s.wake_locked();
    return false;
  }

  // Numbers, keeps and delivers events (name, data) as one run, with no other event between.
  void append(const std::vector<std::pair<std::string_view, std::string>>& events) {
    // Counted under the lock but logged after it is released, so that writing the log does not
    // hold up other users of the feed.
    size_t newly_dropped = 0;
    {
      std::lock_guard lk(mu);
      for (const auto& [name, data] : events) {
        uint64_t n = ++seq;
        auto text = event_text(n, name, data);
        history.push_back({n, text});
        while (history.size() > limits.history) history.pop_front();
        for (Subscription* s : subs)
          if (deliver_locked(*s, text)) ++newly_dropped;
      }
    }
    if (newly_dropped > 0)
      logger().info("Closed {} event stream(s) whose client stopped reading", newly_dropped);
  }

  // The sequence number in a Last-Event-ID of this run; nullopt for any other text.
  std::optional<uint64_t> parse_id(std::string_view id) const {
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
    while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
    // The id needs the run, a dash and at least one more character.
    if (id.size() <= run.size() + 1 || id.substr(0, run.size()) != run || id[run.size()] != '-')
      return std::nullopt;
    std::string_view digits = id.substr(run.size() + 1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be a number that fits: "7x" leaves text over, and too many digits set
    // ec.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return n;
  }

  // What a client that last saw `last` misses: the kept events after it, or nullopt when they are
  // not all kept (or `last` is not an id this run gave). REQUIRES: mu held.
  std::optional<std::vector<std::shared_ptr<const std::string>>> missed_locked(
      std::optional<uint64_t> last) const {
    // A number above seq has not been given yet, so it cannot be resumed from.
    if (!last || *last > seq) return std::nullopt;
    std::vector<std::shared_ptr<const std::string>> out;
    // An empty list means that the client is up to date, unlike nullopt, which makes subscribe
    // send a reload.
    if (*last == seq) return out;
    // Kept numbers have no gaps, so checking the oldest is enough. If it is 5, a client that saw 4
    // can resume, but one that saw 3 has lost event 4.
    if (history.empty() || history.front().seq > *last + 1) return std::nullopt;
    size_t bytes = 0;
    for (const Kept& k : history) {
      if (k.seq <= *last) continue;
      bytes += k.text->size();
      out.push_back(k.text);
    }
    // A client that would be dropped at once is better served by a reload.
    if (out.size() > limits.client_events || bytes > limits.client_bytes) return std::nullopt;
    return out;
  }
};

EventFeed::EventFeed(EventFeedLimits limits) : core_(std::make_shared<Core>(limits)) {}

EventFeed::~EventFeed() {
  // Streams still open end now; they keep the core alive until they are gone.
  std::lock_guard lk(core_->mu);
  for (Subscription* s : core_->subs) s->end_locked(false);
}

void EventFeed::publish(std::string_view name, const json::value& payload) {
  std::vector<std::pair<std::string_view, std::string>> one;
  one.emplace_back(name, json::to_compact(payload));
  core_->append(one);
}

// Stores the new version even when the write lists no changes, since a later reload event reports
// it. The lock is released again before append, which takes the same non-recursive mutex.
void EventFeed::catalog_changed(const CatalogEvent& event) {
  std::vector<std::pair<std::string_view, std::string>> events;
  std::string version;
  append_uint(version, event.version);
  {
    std::lock_guard lk(core_->mu);
    core_->catalog_version = event.version;
  }
  if (event.replaced) {
    events.emplace_back("reload", "{\"catalogVersion\":" + version + "}");
  } else {
    events.reserve(event.changes.size());
    for (const CatalogChange& c : event.changes) {
      std::string data;
      if (c.kind == CatalogChange::Kind::Removed) {
        data = "{\"catalogVersion\":" + version + ",\"id\":";
        append_json_string(data, c.asset->id);
        data.push_back('}');
        events.emplace_back("asset-removed", std::move(data));
        continue;
      }
      data.reserve(1024);
      data = "{\"asset\":";
      append_asset_sorted(data, *c.asset);
      data.append(",\"catalogVersion\":").append(version).push_back('}');
      events.emplace_back(c.kind == CatalogChange::Kind::Added ? "asset-added" : "asset-updated",
                          std::move(data));
    }
  }
  if (!events.empty()) core_->append(events);
}

// The returned function shares ownership of the feed, so the feed lives at least as long as the
// observer.
CatalogObserver EventFeed::observer(std::shared_ptr<EventFeed> feed) {
  return [feed = std::move(feed)](const CatalogEvent& e) { feed->catalog_changed(e); };
}

std::shared_ptr<EventFeed::Subscription> EventFeed::subscribe(const std::string* last_event_id) {
  // Created before the lock is taken, so that if something below throws, the lock is released
  // first. The subscription's destructor locks the same mutex and would otherwise deadlock.
  std::shared_ptr<Subscription> sub(new Subscription(core_));
  // Joining subs and queueing the missed events happen under one lock, so an event published
  // meanwhile is neither lost nor queued twice.
  std::lock_guard lk(core_->mu);
  core_->subs.push_back(sub.get());
  if (!last_event_id) return sub;
  auto missed = core_->missed_locked(core_->parse_id(*last_event_id));
  if (missed) {
    for (const auto& text : *missed) core_->deliver_locked(*sub, text);
  } else {
    // The id stays the newest one given, so resuming from this event misses nothing after it.
    core_->deliver_locked(*sub, core_->event_text(core_->seq, "reload", core_->reload_data()));
  }
  return sub;
}

std::string EventFeed::last_id() const {
  std::lock_guard lk(core_->mu);
  return core_->id_text(core_->seq);
}

size_t EventFeed::clients() const {
  std::lock_guard lk(core_->mu);
  return core_->subs.size();
}

uint64_t EventFeed::dropped_clients() const {
  std::lock_guard lk(core_->mu);
  return core_->dropped;
}

EventFeed::Subscription::Subscription(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Takes the mutex, so the last reference to a subscription must not be released by code that
// already holds it. The guard unlocks before core_ is destroyed.
EventFeed::Subscription::~Subscription() {
  std::lock_guard lk(core_->mu);
  std::erase(core_->subs, this);
}

// Only the first call counts: a cancel() after a drop leaves dropped_ true. Texts still queued are
// discarded, not sent.
void EventFeed::Subscription::end_locked(bool dropped) {
  if (ended_) return;
  ended_ = true;
  dropped_ = dropped;
  queue_.clear();
  queue_.shrink_to_fit();
  queued_bytes_ = 0;
  wake_locked();
}

void EventFeed::Subscription::wake_locked() {
  if (!waiting_) return;
  // Cleared at once, so several events arriving during one wait post only one wake. The handler
  // holds a weak pointer because the subscription may be gone by the time it runs.
  waiting_ = false;
  // The timer belongs to the waiting task's executor: cancel it there, never from this thread.
  std::weak_ptr<Subscription> weak = weak_from_this();
  asio::post(waiter_executor_, [weak] {
    if (auto self = weak.lock())
      if (self->timer_) self->timer_->cancel();
  });
}

std::optional<std::string> EventFeed::Subscription::take_locked() {
  if (ended_) return std::nullopt;
  std::string out;
  out.reserve(queued_bytes_);
  for (const auto& text : queue_) out += *text;
  queue_.clear();
  queued_bytes_ = 0;
  return out;
}

std::optional<std::string> EventFeed::Subscription::take() {
  std::lock_guard lk(core_->mu);
  return take_locked();
}

Task<std::optional<std::string>> EventFeed::Subscription::next() {
  // Keeps the subscription alive while this coroutine is suspended.
  auto self = shared_from_this();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!timer_) timer_.emplace(ex);
  // Set once per call, so a wake that finds nothing to send does not put off the heartbeat.
  auto deadline = std::chrono::steady_clock::now() + core_->limits.heartbeat;
  for (;;) {
    // The outer optional tells whether there is an answer. The inner one is the answer itself,
    // where nullopt means that the stream has ended.
    std::optional<std::optional<std::string>> answer = poll(deadline, ex);
    if (answer) co_return std::move(*answer);
    // A wake posted meanwhile runs on this executor only after the wait below has begun.
    timer_->expires_at(deadline);
    // Cancelling the timer is the normal way to be woken, so the error is caught in ec instead of
    // thrown. The loop then asks poll again, which also makes a late wake from an earlier wait
    // harmless.
    boost::system::error_code ec;
    auto op = timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    // When the timer ran out by itself, waiting_ is still set. Clearing it spares later events a
    // pointless wake.
    stop_waiting();
  }
}

std::optional<std::optional<std::string>> EventFeed::Subscription::poll(
    std::chrono::steady_clock::time_point deadline, const asio::any_io_executor& ex) {
  // The queue is checked and the wait registered under one lock. Otherwise an event could arrive
  // between the two and find nobody to wake.
  std::lock_guard lk(core_->mu);
  // Queued text goes before a due heartbeat. in_place wraps even a nullopt from take_locked() in a
  // filled outer optional, so next() reports the end instead of waiting on.
  if (ended_ || !queue_.empty())
    return std::optional<std::optional<std::string>>(std::in_place, take_locked());
  if (std::chrono::steady_clock::now() >= deadline) return std::string(kHeartbeat);
  waiting_ = true;
  waiter_executor_ = ex;
  return std::nullopt;
}

void EventFeed::Subscription::stop_waiting() {
  std::lock_guard lk(core_->mu);
  waiting_ = false;
}

void EventFeed::Subscription::cancel() {
  std::lock_guard lk(core_->mu);
  end_locked(false);
}

bool EventFeed::Subscription::dropped() const {
  std::lock_guard lk(core_->mu);
  return dropped_;
}

size_t EventFeed::Subscription::queued_bytes() const {
  std::lock_guard lk(core_->mu);
  return queued_bytes_;
}

}  // namespace tavrin::api
