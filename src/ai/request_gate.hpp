// RequestGate: a fair counting semaphore for tasks, used to bound how many requests of one kind
// are in flight to the model server. A task that finds no free slot is suspended (never its
// thread) and served strictly in arrival order.
//
// The process-wide gates: generation_gate() lets one generation request through at a time (a
// model server answers generations one after another, so sending more only makes them wait
// inside the server while their time limits run); embedding_gate() lets four through.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/runtime.hpp"
#include "base/waiter.hpp"

namespace tavrin {

class RequestGate {
 public:
  // Holds one slot; gives it back on destruction. Movable.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(RequestGate* gate) : gate_(gate) {}
    Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (gate_) std::exchange(gate_, nullptr)->give_back();
    }

   private:
    RequestGate* gate_ = nullptr;
  };

  explicit RequestGate(size_t capacity) : capacity_(capacity) {}
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  Task<Slot> acquire();
  size_t capacity() const { return capacity_; }
  // Changes the number of slots (tests and benchmarks); waiters are admitted when it grows.
  void set_capacity(size_t capacity);

 private:
  void give_back();
  void admit_locked(WakeList& admitted);

  std::mutex mu_;
  size_t capacity_;
  size_t used_ = 0;
  std::deque<Waiter> queue_;
};

RequestGate& generation_gate();
RequestGate& embedding_gate();

}  // namespace tavrin
