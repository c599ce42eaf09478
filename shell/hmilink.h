// HMI link server: a TCP server on port 5555 (at the --bind address) through
// which a PC tool sends the HMI program its screen files, its password file
// and user files for the memory card, asks whether a memory card is there,
// restarts the HMI program and tells it to quit. The board I/O driver starts
// it for the HMI pseudo-board and stops it at the application's stop.
//
// Every message is a 16-byte frame: code (byte 0), a name length (4-7, LE),
// a word that is 0 in an end-of-file frame (8-11) and a data length (12-15,
// 1 to 4096, or the announced size of a user file). A data frame is followed
// by its data. The server thread accepts connections and answers the short
// commands; a session command hands its connection to a session thread that
// runs one transfer and answers 0xD0 (done) or 0xD1 (failed).
//
// The HMI program is the one settings.txt names (hmi_program), started with
// posix_spawn in a session of its own and reaped when it ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"

inline constexpr uint16_t kHmiLinkPort = 5555;
inline constexpr uint32_t kHmiLinkMaxData = 4096;

// Starts the server thread (its listener opened first). False, with a line on
// stderr, when the listener cannot be opened.
bool HmiLink_StartServer();
// Ends the server and any session cooperatively (their sockets shut down,
// the threads joined) and closes the listener. Nothing when not running.
void HmiLink_StopServer();
bool HmiLink_Running();

// True when all 16 screen files of the controller folder can be read.
bool HmiLink_HasScreens(const char* folder);
// Copies Lumorix_00 to Lumorix_15 from one folder to the other, stopping at
// the first failure (false).
bool HmiLink_CopyScreens(const char* from, const char* to);
// The received screens into the HMI program's folder (session command 0x11).
bool HmiLink_InstallScreens();
// The HMI program's screens: all 16 there, and copied back to the folder of
// received screens (the board I/O driver's start of the link).
bool HmiLink_HasInstalledScreens();
bool HmiLink_MirrorInstalledScreens();

// Registers 8203 and 8204 := 0, then starts the HMI program. A program
// started before that still runs is told to quit first (and ended when it
// does not within 2 s).
void HmiLink_StartHmi();
// Collects the HMI program's exit when it has ended.
void HmiLink_Reap();
// Process id of the running HMI program, 0 when none.
int HmiLink_HmiPid();

// The value the board I/O driver writes into register 8205.
void HmiLink_SetValue8205(int32_t v);
int32_t HmiLink_Value8205();

// A user file name as the PC tool sent it, checked: 1 to 57 characters, no
// separator, colon or control character, not "." or ".." (57 characters
// fill the 80-character path).
bool HmiLink_UserFileNameOk(const std::string& name);

// One session on connection s, run on the caller's thread as a session
// thread runs it (the fuzz target's entry); s stays open.
void HmiLink_RunSession(Z9Socket s);
