// The frame that every remote module block (D_...) shares: port and address
// checks, registration of the module with its line's poller in the
// registration pass, request flags, the online output, the falling edge of
// EN and the copy of the instance's values to the block's outputs. The
// families (modblocks_*.cpp) give each module's record, parsing and
// formatting through a ModFamily table.
#pragma once

#include <cstdint>

#include "io/remoteio.h"
#include "kernel/blocklists.h"
#include "kernel/database.h"
#include "kernel/fbreg.h"

struct ModDef;

// One call of a module block.
struct ModCall {
  Z9Database* db;
  uint8_t* inst;        // instance bytes
  VmAddr instAddr;
  const uint8_t* ops;   // operand list (inputs first)
  const ModDef* def;
  RemotePort* port;     // null when the check failed
  int d;                // module index on the port
  bool registering;     // this call registers the module
  uint32_t now;         // cycle clock

  // Operands by position.
  bool Bool(int k) const;
  int32_t Dint(int k) const;
  float Real(int k) const;
  void SetBool(int k, bool v) const;
  void SetDint(int k, int32_t v) const;
  void SetReal(int k, float v) const;

  // Instance fields (little-endian).
  float InstReal(int off) const;
  void SetInstReal(int off, float v) const;
  uint32_t InstWord(int off) const;
  void SetInstWord(int off, uint32_t v) const;
  uint16_t InstHalf(int off) const;
  void SetInstHalf(int off, uint16_t v) const;
  int64_t InstLong(int off) const;
  void SetInstLong(int off, int64_t v) const;

  // The module on its port.
  bool Online() const { return port->online[d] != 0; }
  bool Configured() const { return port->config[d][0] != 0; }
  uint8_t Range(int channel) const { return port->config[d][1 + channel]; }
  void Request(int c) const {
    if (c >= 0 && c < kRemoteCommands) port->request[d][c] = 1;
  }
  // The characters of command c after its first character (up to the CR),
  // and how many there are; null when the record has no such command.
  uint8_t* Text(int c, int* length) const;
  // The reply area of command c and its length; null when none.
  const uint8_t* Area(int c, int* length) const;
  // Writes n characters into command c's text at position `at` after the
  // first character; true when the text changed.
  bool WriteText(int c, int at, const char* chars, int n) const;
};

// Writes a module's initial command record.
struct ModRecord {
  uint8_t* buf;
  int32_t pos, end;
  bool ok;
  void Count(int n);
  // text = first character and the characters after the address.
  void Command(const char* text, uint8_t expected, int length, const char* area = nullptr);
};

struct ModFamily {
  void (*record)(const ModDef& def, ModRecord& r);
  // Command 6: parsed values 0, last sent values at their marks.
  void (*init)(const ModDef& def, uint8_t* inst);
  // Extra work of a registering call (counter blocks).
  void (*registered)(const ModCall& c);
  // Each call while EN is TRUE and registered, after the online output.
  void (*run)(const ModCall& c);
  // Falling edge of EN.
  void (*fall)(const ModCall& c);
  // The values from the instance to the outputs; all 0 with `zero`.
  void (*outputs)(const ModCall& c, bool zero);
};

// A module block: its model code, family, sizes and family parameters.
struct ModDef {
  int32_t model;
  const ModFamily* family;
  uint16_t instanceSize;
  uint16_t reserved;  // bytes of the command buffer
  uint8_t flags;      // bit 0: status and watchdog sweeps
  uint8_t n1, n2;     // family parameters (channel, input or output counts)
  uint8_t variant;    // family variant
};

// The frame: the handler body of every module block.
int32_t ModBlock_Dispatch(const ModDef& def, uint16_t command, Z9Database* db, VmAddr instance,
                          const uint8_t* operands);

// Port 1..37 configured as an RS-485 line, address 1..255 and, when
// registering, room for one more module and its record.
bool ModBlock_CheckPortAddress(int32_t port, int32_t address, bool registering, uint32_t reserved);

// A VM cycle in which module blocks register (first cycle of an application
// or the cycle after an on-line change).
bool ModBlock_RegistrationPass();

// Digit 0..15 as an upper-case hexadecimal character.
inline char ModBlock_Hex(uint32_t v) { return "0123456789ABCDEF"[v & 15]; }
// n digits of an area as one number, first digit most significant; false
// when one is not a hexadecimal digit.
bool ModBlock_HexDigits(const uint8_t* p, int n, uint32_t* out);

// Resend counter at instance offset `off`: true when it is 0 (everything is
// sent again); Advance moves it on, back to 0 after 999.
bool ModBlock_ResendDue(const ModCall& c, int off);
void ModBlock_ResendAdvance(const ModCall& c, int off);

// Rows of every module block for the block registry.
const Z9FbBlockRow* ModBlock_Rows(uint32_t* count);
