/*
 * Maps controller priorities to SCHED_FIFO priorities and sets them on the calling thread, but
 * only while real-time mode is on. A thread that applied its priority before the mode was switched
 * on keeps its scheduling until it applies it again.
 */
#include "platform/threadprio.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "platform/host/hostlog.h"

namespace {
std::atomic<bool> g_realtime{false};
std::atomic<bool> g_refusalSaid{false};
}  // namespace

int Thread_FifoPriority(int controllerPriority) {
  if (controllerPriority < 0) controllerPriority = 0;
  if (controllerPriority > 255) controllerPriority = 255;
  // Integer division rounds down: 0 gives 1 + 97 = 98, 112 gives 1 + 54 = 55 and 255 gives 1.
  return 1 + (255 - controllerPriority) * 97 / 255;
}

void Thread_SetRealtime(bool on) { g_realtime.store(on); }

void Thread_ApplyPriority(int priority) {
  if (!g_realtime.load()) return;
  sched_param p{};
  p.sched_priority = Thread_FifoPriority(priority);
  // Best effort: the first refusal is said once, the threads run on with
  // the normal scheduling.
  int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
  if (err != 0 && !g_refusalSaid.exchange(true))
    HostLog(kHostLogWarning,
            "--realtime not applied (%s): the threads run with normal scheduling; real-time "
            "priorities need root or CAP_SYS_NICE and a real-time budget",
            std::strerror(err));
}
