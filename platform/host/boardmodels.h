// Board models for the simulated backplane: the digital input, output and
// mixed input/output boards, chosen by the ID byte they answer in register 0.
//
// Registers (byte registers at slot base + 2 n):
//   + 0            read: the ID byte; write: output byte 0
//   + 2, + 4, ...  read: input bytes 0, 1, ... inverted (a 0 bit is an input
//                  that is on); write: output bytes 1, 2, ...
//   + 10, + 12     (board ID 30 only) direction mask low and high byte: a set
//                  bit makes the line an output, which then reads back the
//                  line's output state
// Each model keeps a trace of every register access, for tests that check
// what the driver wrote and when. Every model's state is guarded by the
// backplane's lock, which its accessors below take (from any thread) and
// its register callbacks run under. A standalone run plugs boards named in the
// settings file: "slot1 = digital 45" (ID byte), optionally followed by the
// inputs that are on as a hexadecimal word ("slot2 = digital 23 0x00FF").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/backplane.h"

struct SimRegAccess {
  bool write;
  uint8_t offset;  // from the slot base
  uint8_t value;
  bool operator==(const SimRegAccess&) const = default;
};

// Shape of a digital board by its ID byte.
struct SimBoardShape {
  uint8_t id;
  uint8_t inputs;    // input channels (0, 8, 16, 32)
  uint8_t outputs;   // output channels (0, 8, 16, 32)
  bool directionMask;
};
// The shape of a known digital board ID, or null.
const SimBoardShape* SimBoard_ShapeOf(uint8_t id);

struct SimDigitalBoard;

// A board model of the given ID byte, or null for an ID that names no
// digital board. Delete what New gave unless the backplane owns it.
SimDigitalBoard* SimBoard_New(uint8_t id);
void SimBoard_Delete(SimDigitalBoard* board);
// The backplane table of a board (its release does not delete it).
BoardModel SimBoard_Model(SimDigitalBoard* board);

// Inserts the board into a slot / pulls whatever a slot holds.
bool SimBoard_Insert(int slot, SimDigitalBoard* board);
void SimBoard_Pull(int slot);

// Inputs that are on (bit i = input i), as the field wiring sets them.
void SimBoard_SetInputs(SimDigitalBoard* board, uint32_t on);
// Output lines as last written (bit i = output i on).
uint32_t SimBoard_Outputs(const SimDigitalBoard* board);
uint16_t SimBoard_DirectionMask(const SimDigitalBoard* board);
const SimBoardShape& SimBoard_Shape(const SimDigitalBoard* board);

// Every register access since the board was made or the trace cleared.
std::vector<SimRegAccess> SimBoard_Trace(const SimDigitalBoard* board);
// Only the writes (what reached the board).
std::vector<SimRegAccess> SimBoard_Writes(const SimDigitalBoard* board);
void SimBoard_ClearTrace(SimDigitalBoard* board);
// Accesses traced (the default) or not, for a run whose trace nobody reads.
void SimBoard_SetTracing(SimDigitalBoard* board, bool on);

// Registers the board types of the settings file ("digital", "counter3",
// "freq", "analog-in", "analog-out", "pwm"; Host_Start does it before it
// plugs the boards of the settings).
void SimBoards_Register();

// --- Counter, frequency, analog and PWM boards ----------------------------
//
// Register-level models of the parallel-bus boards beyond the digital ones.
// Register n is the byte at slot base + 2 n. Every model keeps the trace of
// its register accesses (offsets from the slot base, as above).
//
// counter3 (ID '2'): channels c = 0..2. Register 5c+1 control (bit 0
//   polarity, bits 1-2 mode; bit 5 reads the status flag); writing it clears
//   the channel's counter and its status bits. Writing register 5c+2 latches
//   the count into 5c+2..5c+5 (least significant byte first). Register 15 is
//   the top count byte of channel 2 while that latch is pending (from the
//   latch until register 15 is read) and the board register otherwise.
// freq (ID 'q'): eight channels with a hardware count and an input
//   frequency. Register 0 reads the ID with bit 0 as the calibration
//   memory's ready line (low while a word write is busy); registers 0, 4, 5,
//   6, 8, 9, 10 and 24..27 keep what was written; register 16 selects a
//   channel's count (c) or period (c + 8), register 17 latches it, 16..19
//   read it; a nonzero write to 19 restarts (zeroes) the masked channels'
//   counts. The period is the whole number of 100 MHz ticks of one input
//   cycle (the input divided by 10 when the channel's bit in register 9 is
//   set); 0 while the input stands still. Calibration memory: 64 words on
//   register 1 (0x01 select, 0x02 clock, 0x04 data in; read bit 0 data out):
//   start bit, 2 opcode and 6 address bits most significant first; read
//   (10) answers after two dummy clocks, write (01) takes 16 bits and needs
//   the write enable (00 11xxxx; 00 00xxxx disables).
// analog-in (ID 3, 8 or 16 channels) and analog-out (ID 5, 4 channels):
//   calibration memory of 64 words on register 0 (0x02 select, 0x04 clock,
//   0x08 data in; a write with bit 7 set is a strobe and leaves the lines
//   alone): the bits 0 1 1 0, 6 address bits and 16 data bits, least
//   significant first; data out on register 3 bit 6 (in) or register 1
//   bit 6 (out). analog-in: register 1 selects channel (bits 0-2), gain code
//   (3-6) and bank (7); a rising bit 7 on register 0 starts a conversion of
//   the selected channel, done (register 3 bit 7) after a settable number of
//   register 3 reads; registers 1 and 2 hold the last finished 14-bit result
//   (bits 0-5 in register 1 bits 2-7, bits 6-13 in register 2). Gain code g
//   spans +-10 / 2^g V; a current input reads across 125 ohm. analog-out:
//   registers 1 and 2 stage a 14-bit code for channel (register 2 bits 6-7);
//   a write of 0xFF after 0 on register 0 latches the staged codes.
// pwm (ID 'd'): register 1 digital inputs (active low), 3 gate bits, 4 stop
//   bits, 7 channel selection mask (echoed in 5), 8..14 the selected
//   channels' high time, low time, pulse count and mode, 15 start. A channel
//   runs from its start while its mode has the gate enable, its gate bit is
//   set and its stop bit is clear; a count of 0 lasts 65536 time-base steps
//   of 10,000,000 per second times 2^prescaler.
//
// Settings ("slotN = <type> key=value ..."): counter3 counts=a,b,c;
// freq hz=f0,..,f7 counts=c0,..,c7; analog-in channels=8|16 volts=v0,..
// ma=i0,..; analog-out types=<one of 0..5 per channel>; pwm inputs=0xNN.
// freq, analog-in and analog-out keep their calibration memory in
// ROOT/host/slotN-cal.bin; analog-out and pwm write what they put out to
// ROOT/host/slotN-out.txt after each change.

enum class SimIoKind : uint8_t { kCounter3, kFreq, kAnalogIn, kAnalogOut, kPwm };
struct SimIoBoard;

// A new model (channels: 8 or 16 for analog-in, else ignored).
SimIoBoard* SimIo_New(SimIoKind kind, int channels = 8);
void SimIo_Delete(SimIoBoard* board);
BoardModel SimIo_Model(SimIoBoard* board);
bool SimIo_Insert(int slot, SimIoBoard* board);
uint8_t SimIo_Id(SimIoKind kind);

std::vector<SimRegAccess> SimIo_Trace(const SimIoBoard* board);
std::vector<SimRegAccess> SimIo_Writes(const SimIoBoard* board);
void SimIo_ClearTrace(SimIoBoard* board);
// Accesses traced (the default) or not, for a run whose trace nobody reads.
void SimIo_SetTracing(SimIoBoard* board, bool on);
// The last value written to a register (0 before any write).
uint8_t SimIo_Reg(const SimIoBoard* board, uint32_t reg);

// Calibration memory words (64), and files behind them ("" for none; a file
// is read when set and written after every word that changes).
uint16_t SimIo_Cal(const SimIoBoard* board, int word);
void SimIo_SetCal(SimIoBoard* board, int word, uint16_t value);
void SimIo_SetCalFile(SimIoBoard* board, const std::string& path);
// freq: register 0 reads busy for this many reads after a word write
// (default 2); -1: never ready again.
void SimIo_SetCalBusyReads(SimIoBoard* board, int reads);
// Word writes the memory took.
int SimIo_CalWrites(const SimIoBoard* board);

// counter3 and freq: hardware counts (settable, may step back), input
// frequency (freq), status flag (counter3).
void SimIo_SetCount(SimIoBoard* board, int channel, uint32_t count);
void SimIo_AddCount(SimIoBoard* board, int channel, int32_t delta);
uint32_t SimIo_Count(const SimIoBoard* board, int channel);
void SimIo_SetHz(SimIoBoard* board, int channel, double hz);
void SimIo_SetFlag(SimIoBoard* board, int channel, bool on);
uint8_t SimIo_Control(const SimIoBoard* board, int channel);
uint8_t SimIo_BoardRegister(const SimIoBoard* board);
int SimIo_Restarts(const SimIoBoard* board, int channel);

// analog-in physics and conversion timing.
void SimIo_SetVolts(SimIoBoard* board, int channel, double volts);
void SimIo_SetMilliAmps(SimIoBoard* board, int channel, double mA);
void SimIo_SetRaw(SimIoBoard* board, int channel, int raw14);
// Register 3 reads until a conversion is done (default 0: at once); -1: a
// conversion never finishes.
void SimIo_SetConversionReads(SimIoBoard* board, int reads);
int SimIo_Conversions(const SimIoBoard* board);

// analog-out: the latched code of a channel and what it puts out by its
// calibration (mA for types '0' and '1', else volts).
uint16_t SimIo_OutputCode(const SimIoBoard* board, int channel);
double SimIo_OutputValue(const SimIoBoard* board, int channel);
int SimIo_Latches(const SimIoBoard* board);

// pwm.
struct SimPwmChannel {
  bool running;
  bool continuous;
  uint16_t high, low, pulses;
  uint8_t prescaler;
  double hz;    // 0 while not running
  double duty;  // high / (high + low)
  int starts;
};
SimPwmChannel SimIo_Pwm(const SimIoBoard* board, int channel);
void SimIo_SetInputs(SimIoBoard* board, uint8_t on);  // bit c: input c on
// A selection echo that does not match (the echo reads the mask XOR 0xFF).
void SimIo_SetEchoFault(SimIoBoard* board, bool fault);
