// The master control functions: programs stop and resume the configured
// master's traffic per serial port (COM1..COM4) and per TCP or UDP peer
// (IPv4 address and port). A disabled target's connections are closed and
// their opens refused with error 130 until it is enabled again; their own
// reopen logic brings them back.
//
// Operands: the inputs (COM port DINT, or address STRING and port DINT),
// then the BOOL output.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Fn_MbRtuDisable(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbRtuEnable(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbRtuStatus(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbTcpDisable(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbTcpEnable(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbTcpStatus(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbUdpDisable(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbUdpEnable(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Fn_MbUdpStatus(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);

// The same operations on plain values (tests). Answer the BOOL output;
// status of a port outside 1..4 answers `unchanged`.
bool Z9MBM_SerialDisable(int32_t port);
bool Z9MBM_SerialEnable(int32_t port);
bool Z9MBM_SerialStatus(int32_t port, bool unchanged);
bool Z9MBM_PeerDisable(bool udp, const char* address, int32_t port);
bool Z9MBM_PeerEnable(bool udp, const char* address, int32_t port);
bool Z9MBM_PeerStatus(bool udp, const char* address, int32_t port);
