/*
 * Parks waiting tasks in a list and frees them once the intake has come far enough. A new waiter,
 * queued() and ended() each change the state under mu_ and then run the same release step, which
 * moves the satisfied waiters into a WakeList. The waking itself happens after the lock is
 * dropped.
 */
#include "ingest/intake_ticket.hpp"

namespace tavrin {

void IntakeTicket::release_locked(WakeList& woken) {
  std::vector<std::pair<bool, Waiter>> still;
  for (auto& [for_end, waiter] : waiters_) {
    // An end satisfies both kinds of waiter, so an intake that ends without being queued holds
    // nobody up.
    if (end_ || (!for_end && queued_))
      woken.add(std::move(waiter));
    else
      still.emplace_back(for_end, std::move(waiter));
  }
  waiters_ = std::move(still);
}

void IntakeTicket::queued() {
  WakeList woken;
  {
    std::lock_guard lk(mu_);
    queued_ = true;
    release_locked(woken);
  }
  woken.wake_all();
}

void IntakeTicket::ended(HandOverEnd end) {
  WakeList woken;
  {
    std::lock_guard lk(mu_);
    end_ = end;
    release_locked(woken);
  }
  woken.wake_all();
}

Task<void> IntakeTicket::wait(bool for_end) {
  auto park = [this, for_end](Waiter w) {
    WakeList woken;
    {
      std::lock_guard lk(mu_);
      waiters_.emplace_back(for_end, std::move(w));
      // Covers a waiter that arrives after the event: it is released at once instead of sleeping
      // for ever.
      release_locked(woken);
    }
    woken.wake_all();
  };
  auto parked = suspend_until_woken(std::move(park));
  co_await std::move(parked);
}

Task<void> IntakeTicket::until_queued_or_ended() { return wait(false); }

Task<HandOverEnd> IntakeTicket::until_ended() {
  auto ended = wait(true);
  co_await std::move(ended);
  HandOverEnd end;
  {
    std::lock_guard lk(mu_);
    // Has a value here, since a waiter for the end is released only once end_ is set.
    end = *end_;
  }
  co_return end;
}

std::optional<HandOverEnd> IntakeTicket::end() const {
  std::lock_guard lk(mu_);
  return end_;
}

}  // namespace tavrin
