// EventFeed: the hub of the change feed that /api/events streams to clients as Server-Sent
// Events. It turns completed catalog writes (asset-added, asset-updated, asset-removed, or reload
// when the catalog was replaced as a whole) and the program's own events (processing-status,
// embedding-progress, enrichment-…) into event texts, numbers them, keeps the most recent ones for
// clients that reconnect, and queues each one for every open stream.
//
// Every event has an id "<run>-<n>": n counts up from 1, and the run part differs between runs,
// so an id from before a restart is recognised as unknown rather than taken for a recent one. A
// client that reconnects with Last-Event-ID gets the events after it while they are still kept;
// otherwise (too far behind, an unknown id) it gets one reload event and should take the whole
// catalog again.
//
// Each open stream has a bounded queue. A client that stops reading while events keep coming is
// dropped when its queue reaches the bound: its queue is freed and its stream ends, so a stalled
// client never makes memory grow. A dropped client may reconnect and resume.
//
// Catalog events are published by the catalog store's observer, which runs after the write it
// reports completed: no event describes a change the disk does not have yet.
//
// Thread-safety: every member may be called from any thread. A Subscription's next() is awaited
// by one task at a time on a single-threaded executor or a strand (the StreamBody contract).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_message.hpp"
#include "base/json.hpp"
#include "library/catalog_store.hpp"

namespace tavrin::api {

struct EventFeedLimits {
  size_t history = 1024;                        // events kept for clients that reconnect
  size_t client_events = 2048;                  // events queued for one client before it is dropped
  size_t client_bytes = 8u << 20;               // bytes queued for one client before it is dropped
  std::chrono::milliseconds heartbeat{15'000};  // an idle stream gets a comment line this often
};

class EventFeed {
 public:
  class Subscription;

  explicit EventFeed(EventFeedLimits limits = {});
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Publishes one of the program's events: `data` is the payload's compact JSON text.
  void publish(std::string_view name, const json::value& payload);
  // The events of one completed catalog write, one per change in the order applied, each with
  // the write's catalog version; a catalog replaced as a whole gives one reload event.
  void catalog_changed(const CatalogEvent& event);
  // An observer for CatalogStore::observe() that hands each write to catalog_changed().
  static CatalogObserver observer(std::shared_ptr<EventFeed> feed);

  // Opens a stream. `last_event_id` is the client's Last-Event-ID header (null when absent):
  // the kept events after it are queued at once, or a reload event when they are no longer
  // kept or the id is unknown. Without it the stream starts with the next event.
  std::shared_ptr<Subscription> subscribe(const std::string* last_event_id);

  // The id the next event will have is after this one ("<run>-<n>"; n = 0 before any event).
  std::string last_id() const;
  size_t clients() const;
  uint64_t dropped_clients() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// One client's stream: the event texts queued for it.
class EventFeed::Subscription final : public StreamBody,
                                      public std::enable_shared_from_this<Subscription> {
 public:
  ~Subscription() override;

  // Everything queued so far as one text; an empty text when nothing is queued; nullopt once the
  // stream has ended (cancelled, or dropped for not reading).
  std::optional<std::string> take();
  // take(), waiting while nothing is queued; a heartbeat comment (": heartbeat") when nothing
  // came for the heartbeat period.
  Task<std::optional<std::string>> next() override;
  void cancel() override;
  // True when the client was dropped for not reading.
  bool dropped() const;
  // The bytes queued and not yet taken.
  size_t queued_bytes() const;

 private:
  friend class EventFeed;
  explicit Subscription(std::shared_ptr<Core> core);
  // Ends the stream, freeing its queue. REQUIRES: the core's mutex held.
  void end_locked(bool dropped);
  // Wakes a next() that waits. REQUIRES: the core's mutex held.
  void wake_locked();
  std::optional<std::string> take_locked();
  // What next() answers now: the queued text, nullopt (ended) or a heartbeat once `deadline` has
  // passed; nothing when it must wait (the wait is then registered for `ex`).
  std::optional<std::optional<std::string>> poll(std::chrono::steady_clock::time_point deadline,
                                                 const asio::any_io_executor& ex);
  void stop_waiting();

  std::shared_ptr<Core> core_;
  // Guarded by the core's mutex.
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool dropped_ = false;
  bool waiting_ = false;
  asio::any_io_executor waiter_executor_;
  // Used only by the task in next(), on its executor.
  std::optional<asio::steady_timer> timer_;
};

}  // namespace tavrin::api
