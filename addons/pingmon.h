// Ping monitor: up to 50 addresses, each pinged with ICMP echo requests by a
// thread of its own, so that a slow or silent address never delays the others
// or the VM cycle. The ping-list pseudo-boards start the targets (list 1
// holds targets 0..9, ..., list 5 40..49) and read one result byte each; the
// board driver's close stops them all and clears the results.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int kPingTargets = 50;
inline constexpr int kPingThreadPriority = 130;

// Starts target 0..49 (other numbers do nothing) with a dotted IPv4 address,
// the time between two pings and the reply timeout of one echo. Its first
// ping is at once. A target still running (or whose thread has not ended
// yet) is stopped and its thread joined first, so one target never has two
// threads.
void Ping_Start(int target, const char* address, uint32_t intervalMs, uint32_t timeoutMs);
// Asks the target's thread to end after its current pass (it is woken and an
// echo under way gives up).
void Ping_Stop(int target);
// Stops every target, waits for the threads and clears every result.
void Ping_StopAll();
// 1 when the target's last ping was answered.
bool Ping_Result(int target);
// True while the target's thread runs (tests).
bool Ping_Running(int target);

// One echo: 1 when the address answered within the timeout, 0 otherwise.
// `run` (may be null) is watched while waiting: when it drops to 0 the wait
// ends with 0. Requests go on an ICMP datagram socket where the host allows
// it, else on a raw socket where the process may; only an echo reply from
// the target with our identifier and sequence number counts.
int Ping_Echo(const char* address, uint32_t timeoutMs, const std::atomic<uint8_t>* run);

// Checks one received ICMP packet: with ipHeader the bytes start with the IP
// header (raw socket), else with the ICMP header (datagram socket, whose
// identifier the host sets: checkId false). True only for an echo reply from
// `target` (network order, as is `from`) with identifier `id` and sequence
// number `seq`.
bool Ping_IsOurReply(const uint8_t* bytes, size_t n, bool ipHeader, uint32_t from, uint32_t target,
                     bool checkId, uint16_t id, uint16_t seq);

// Test seams: the echo (null restores Ping_Echo), the tick count of the
// interval (null restores the host tick) and the pause between two passes
// (default 1000 ms).
using PingEchoFn = int (*)(const char* address, uint32_t timeoutMs, const std::atomic<uint8_t>* run);
void Ping_SetEcho(PingEchoFn echo);
void Ping_SetTickSource(uint32_t (*tick)());
void Ping_SetPassMs(uint32_t ms);
