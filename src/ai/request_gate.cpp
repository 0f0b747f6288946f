/*
 * Slots are counted in used_, and a waiter's slot is counted by admit_locked() before the waiter
 * is woken, which happens after mu_ is released.
 */
#include "ai/request_gate.hpp"

namespace tavrin {

Task<RequestGate::Slot> RequestGate::acquire() {
  {
    std::lock_guard lk(mu_);
    // A newcomer queues behind earlier waiters even when a slot is free, so it cannot overtake
    // them.
    if (queue_.empty() && used_ < capacity_) {
      ++used_;
      co_return Slot(this);
    }
  }
  auto park = [this](Waiter w) {
    WakeList admitted;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(w));
      admit_locked(admitted);  // a slot may have come free since the check above
    }
    admitted.wake_all();
  };
  auto op = suspend_until_woken(std::move(park));
  co_await std::move(op);
  co_return Slot(this);
}

void RequestGate::set_capacity(size_t capacity) {
  WakeList admitted;
  {
    std::lock_guard lk(mu_);
    // Shrinking takes no slot back: with 4 used and capacity 2, admission resumes once used_ falls
    // to 1.
    capacity_ = capacity;
    admit_locked(admitted);
  }
  admitted.wake_all();
}

void RequestGate::give_back() {
  WakeList admitted;
  {
    std::lock_guard lk(mu_);
    --used_;
    admit_locked(admitted);
  }
  admitted.wake_all();
}

void RequestGate::admit_locked(WakeList& admitted) {
  while (!queue_.empty() && used_ < capacity_) {
    ++used_;
    admitted.add(std::move(queue_.front()));
    queue_.pop_front();
  }
}

RequestGate& generation_gate() {
  static RequestGate gate(1);
  return gate;
}

RequestGate& embedding_gate() {
  static RequestGate gate(4);
  return gate;
}

}  // namespace tavrin
