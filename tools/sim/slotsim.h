// Simulator of the modules on the controller's internal serial line, written
// from the modules' command formats: each simulated module parses the ASCII
// commands it is sent (lead character, address 00, command letters and
// parameters, CR) and answers with a reply of exactly the length the
// command's format gives, after a latency and, if asked, in several pieces.
//
// The core knows no runtime code: it is fed bytes with the time they arrive
// and asked for the bytes it has ready at a time. slotsim_line.h binds it to
// the simulated backplane's line behind COM0; tests drive it directly too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class SimFault : uint8_t {
  kNone,
  kNoReply,    // never answers
  kRefuse,     // answers "?00\r" to everything
  kGarbage,    // a reply of the right length made of characters no format has
  kLate,       // answers after 100 ms, past the line's reply timeout
  kTrailing,   // appends bytes after the reply
  kNoCr,       // the reply's CR replaced by another character
  kWrongLead,  // the reply's first character replaced
};

struct SimModule;

// A module of a model number ("9105", "9144", ...); null for a model the
// simulator does not know.
SimModule* SimModule_New(const std::string& model);
void SimModule_Delete(SimModule* m);
bool SimModule_KnownModel(const std::string& model);

// Bytes from the controller at time nowMs; bytes ready at nowMs.
void SimModule_Receive(SimModule* m, const uint8_t* bytes, uint32_t n, uint32_t nowMs);
uint32_t SimModule_Send(SimModule* m, uint8_t* out, uint32_t max, uint32_t nowMs);
// The line was switched away or purged: partial command and reply dropped.
void SimModule_Reset(SimModule* m);

// A module from a text "MODEL [knob=value ...]" (knobs as in the README:
// raw0..raw19, inputs, loop, counter0..counter7, mode, latency, pieces,
// fault); null for an unknown model or knob.
SimModule* SimModule_FromText(const std::string& text);
bool SimModule_SetKnob(SimModule* m, const std::string& key, const std::string& value);

// Knobs.
void SimModule_SetLatency(SimModule* m, uint32_t ms);  // default 2
void SimModule_SetPieces(SimModule* m, uint32_t pieces);  // reply split in up to n reads, default 2
void SimModule_SetFault(SimModule* m, SimFault f);
// Identification name after "!00" (default: the model and letters to the
// length the model's identification reply has).
void SimModule_SetName(SimModule* m, const std::string& name);
void SimModule_SetFirmware(SimModule* m, char letter, const std::string& version);  // "A", "2.5"
// The module's stored configuration (type code, baud code, data format).
void SimModule_SetConfig(SimModule* m, uint8_t type, uint8_t baud, uint8_t format);
void SimModule_Config(const SimModule* m, uint8_t* type, uint8_t* baud, uint8_t* format);
// Mode digit of the 9109 and 9107 (wide when nonzero).
void SimModule_SetMode(SimModule* m, uint8_t digit);

// Field values.
void SimModule_SetRaw(SimModule* m, uint32_t channel, int16_t raw);
void SimModule_SetInputs(SimModule* m, uint32_t bits);
// Outputs wired back to the inputs (an input reads on when set or when its
// output of the same number is on).
void SimModule_SetLoop(SimModule* m, bool on);
void SimModule_SetCounter(SimModule* m, uint32_t channel, uint32_t value);
uint32_t SimModule_Counter(const SimModule* m, uint32_t channel);
// What the controller set.
uint32_t SimModule_Outputs(const SimModule* m);
double SimModule_AnalogOut(const SimModule* m, uint32_t channel);
uint16_t SimModule_AnalogCode(const SimModule* m, uint32_t channel);
uint8_t SimModule_InputRange(const SimModule* m, uint32_t channel);
uint8_t SimModule_OutputRange(const SimModule* m, uint32_t channel);

// HART (9146): the reply the field device gives to the next request, as the
// payload bytes after the preamble (delimiter, address, command, byte count,
// data); `polls` "no reply yet" answers come first. A refusal number makes
// the module refuse the reply request with it instead.
void SimModule_SetHartReply(SimModule* m, const std::vector<uint8_t>& payload, uint32_t preambles,
                            uint32_t polls);
void SimModule_SetHartRefusal(SimModule* m, int number);
// The last HART request's text after "#00HTA" (hex, without CR).
std::string SimModule_LastHartRequest(const SimModule* m);

// Every command received, without its CR.
std::vector<std::string> SimModule_Commands(const SimModule* m);
void SimModule_ClearCommands(SimModule* m);
