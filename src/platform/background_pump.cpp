/*
 * Runs the registered pump on a helper thread while a PumpWhileBlocked lives. The constructor
 * reads the pump pointer once, so a later change does not reach a thread already started. The
 * destructor raises a flag and joins the thread.
 */
#include "platform/background_pump.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pc {
namespace {

constexpr auto kPumpEvery = std::chrono::milliseconds(5);  // the ring holds 113 ms
std::atomic<void (*)()> g_pump{nullptr};

}  // namespace

void set_background_pump(void (*pump)()) { g_pump.store(pump); }

struct PumpWhileBlocked::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
};

PumpWhileBlocked::PumpWhileBlocked() {
  void (*pump)() = g_pump.load();
  if (!pump) return;
  state_ = new State;
  State* s = state_;
  s->thread = std::thread([s, pump] {
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->done) {
      // Unlocked during the pump, so the destructor can set done without waiting for it to finish.
      lock.unlock();
      pump();
      lock.lock();
      s->wake.wait_for(lock, kPumpEvery, [s] { return s->done; });
    }
  });
}

PumpWhileBlocked::~PumpWhileBlocked() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->done = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
  delete state_;
}

}  // namespace pc
