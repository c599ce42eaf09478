// Thread priorities on the controller's scale (0 runs first, 255 last).
// Threads record their priority where they start; it is applied, as
// SCHED_FIFO, only once --realtime asked for it, and then as a best effort.
#pragma once

// --realtime: apply the recorded priorities from now on.
void Thread_SetRealtime(bool on);
// Applies a controller-scale priority to the calling thread (with --realtime).
void Thread_ApplyPriority(int priority);
// The SCHED_FIFO priority for a controller-scale priority: 0..255 onto 98..1.
int Thread_FifoPriority(int controllerPriority);
