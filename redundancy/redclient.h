// Redundancy client: the backup's side of the pair. Runs in the redundancy
// client thread instead of the application: connects to the partner's
// server, decides which controller is to be active, keeps its code file equal
// to the partner's, builds the application's database without running it and
// applies the partner's data passes to it, so that it can take over with
// current values when the partner fails.
//
// The database and the code live in the shell's memory manager (both locked
// while held); at a take-over the shell runs the hot start over them.
#pragma once

#include <atomic>
#include <cstdint>

struct Z9AppMemory;
struct Z9Database;
struct Z9RedClient;

Z9RedClient* Z9RED_ClientNew();
void Z9RED_ClientDelete(Z9RedClient* client);

// The loop of the client thread: returns when this controller is to become
// active, or when *threadState is no longer 1 (a stop was asked). *swapTime
// receives the estimated swap time after a lost partner.
int Z9RED_ClientRun(Z9RedClient* client, const char* partner, uint16_t port, Z9AppMemory* memory,
                    std::atomic<uint16_t>* threadState, uint32_t* swapTime);
// The last data pass was applied completely: the held database is current.
bool Z9RED_ClientDataReceived(const Z9RedClient* client);
// The database held for a take-over (null when none).
Z9Database* Z9RED_ClientDatabase(const Z9RedClient* client);

// The code image just received (size bytes), checked before it is saved: the
// whole announced size arrived, the image is valid and its trailing checksum
// is the announced CRC.
bool Red_CodeImageAcceptable(const uint8_t* image, uint32_t size, uint32_t announcedSize,
                             uint32_t announcedCrc);
