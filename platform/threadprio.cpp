#include "platform/threadprio.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

namespace {
std::atomic<bool> g_realtime{false};
}  // namespace

int Thread_FifoPriority(int controllerPriority) {
  if (controllerPriority < 0) controllerPriority = 0;
  if (controllerPriority > 255) controllerPriority = 255;
  return 1 + (255 - controllerPriority) * 97 / 255;
}

void Thread_SetRealtime(bool on) { g_realtime.store(on); }

void Thread_ApplyPriority(int priority) {
  if (!g_realtime.load()) return;
  sched_param p{};
  p.sched_priority = Thread_FifoPriority(priority);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // best effort
}
