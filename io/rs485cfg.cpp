// Configuration reads of the remote modules: the channel types that analog
// and counter modules report, read step by step before their data and again
// after they were offline, stored as one range code per channel.
#include <cstring>

#include "io/remoteio.h"

namespace {

// Ends each request and reply on the line, so ReadConfigReply takes it at the computed last
// position as proof that the reply is whole.
constexpr uint8_t kCr = 13;

// One request of a configuration sequence.
struct ConfigRequest {
  char lead;
  // Zero-terminated: Req copies at most seven characters, so the strlen in SendConfigRequest finds
  // an end.
  char tail[8];
  uint8_t expected;
  // Counts the first character and the CR but not the checksum digits, for which ReadConfigReply
  // adds two.
  int length;
};

// How a complete reply is applied.
enum class Apply {
  kRangeSteps,      // range[step - base] := hex2(i, i + 1); step + 1; done at `doneAt`
  kAllFromType,     // range[0..19] := hex2(3, 4); done (or step 1 for 9110)
  kTypeDigitOfType, // range[0] := hex value of the byte hex2(3, 4); done
  kNextStep,        // step + 1
  kTwoFromType,     // range[0], range[1] := hex2(3, 4); done
  kOneFromType,     // range[0] := hex2(3, 4); done
  kDone,
  kFirmware,        // 10 x digit(4) + digit(6) below 24: done, else step 1
  kDigitSteps,      // range[step] := digit(3); step + 1; done at `doneAt`
  kNameV,           // byte 8 'V': range[0..7] := 2; done
  kNameV2,          // bytes 8, 9 "V2": range[0..7] := 6; done
};

// Rebuilt from the model and configStep both when sending and when reading, so configStep must not
// change while a reply is pending or the reply would be checked against another request.
struct ConfigPlan {
  bool has;           // the model has a configuration read
  bool request;       // a request exists at this step
  ConfigRequest req;
  Apply apply;
  int hexAt;          // first reply byte of the stored pair
  int base;           // range index = step - base
  int doneAt;
};

char HexDigit(int v) { return "0123456789ABCDEF"[v & 15]; }

ConfigRequest Req(char lead, const char* tail, uint8_t expected, int length) {
  ConfigRequest r{lead, {}, expected, length};
  for (size_t i = 0; i + 1 < sizeof r.tail && tail[i] != 0; ++i) r.tail[i] = tail[i];
  return r;
}

// "$AA8C" + one channel digit.
ConfigRequest Channel8C(int channel, bool hex) {
  // The decimal form wraps at eight, so a ten-channel model needs the hexadecimal one: channel 9
  // gives "8C9", where the decimal form would ask for channel 1 again.
  char t[4] = {'8', 'C', hex ? HexDigit(channel) : static_cast<char>('0' + channel % 8), 0};
  return Req('$', t, '!', 9);
}

ConfigRequest Type9(int channel) {
  char t[3] = {'9', HexDigit(channel), 0};
  return Req('$', t, '!', 6);
}

// A step-by-step channel sweep. A base of 1 leaves step 0 free for a preliminary request while the
// codes still start at channel 0.
ConfigPlan Steps(ConfigRequest r, int hexAt, int base, int doneAt) {
  return ConfigPlan{true, true, r, Apply::kRangeSteps, hexAt, base, doneAt};
}
// Leaves doneAt at 0, which any step reaches, so a plan that uses kDigitSteps must set doneAt
// itself before it is returned.
ConfigPlan One(ConfigRequest r, Apply a) { return ConfigPlan{true, true, r, a, 3, 0, 0}; }
// Differs from the default plan: the model does have a configuration, so SendConfigRequest answers
// false without marking it done.
ConfigPlan NoRequest() { return ConfigPlan{true, false, {}, Apply::kDone, 0, 0, 0}; }

ConfigPlan PlanFor(int32_t model, int step) {
  switch (model) {
    case 9201:
    case 9101: return Steps(Channel8C(step, false), 6, 0, 8);
    case 9206: return Steps(Channel8C(step, false), 6, 0, 6);
    case 9103: return Steps(Channel8C(step, false), 6, 0, 7);
    case 9213: return Steps(Channel8C(step, true), 6, 0, 8);
    case 92112:
    case 920910: return Steps(Channel8C(step, true), 6, 0, 10);
    case 920920: {
      // The channel takes two hexadecimal digits here: step 9 asks for "8C09", step 17 for "8C11".
      // The longer channel number also moves the code pair of the reply from byte 6 to byte 7.
      char t[5] = {'8', 'C', step < 16 ? '0' : '1', HexDigit(step < 16 ? step : step - 16), 0};
      return Steps(Req('$', t, '!', 10), 7, 0, 20);
    }
    case 9202:
    case 9203:
    case 9204:
    case 9209:
    case 9216:
    case 92161:  // the four-channel outputs with digital inputs: as 9216
    case 9218:
    case 92031:
    case 9102:
      // One reply covers the whole module and finishes the sequence, so only step 0 has a request.
      return step == 0 ? One(Req('$', "2", '!', 10), Apply::kAllFromType) : NoRequest();
    case 9214: return step == 0 ? One(Req('$', "2", '!', 10), Apply::kTypeDigitOfType) : NoRequest();
    case 9207:
      // The first two replies only have to be accepted; the type stored for both channels comes
      // from the third request.
      if (step == 0) return One(Req('@', "CA", '!', 4), Apply::kNextStep);
      if (step == 1) return One(Req('$', "332", '!', 4), Apply::kNextStep);
      return One(Req('$', "2", '!', 10), Apply::kTwoFromType);
    case 92071:
      if (step == 0) return One(Req('@', "CA", '!', 4), Apply::kNextStep);
      return One(Req('$', "2", '!', 10), Apply::kOneFromType);
    case 9104:
      if (step == 0) return One(Req('@', "CA", '!', 4), Apply::kNextStep);
      // Step 1 reads channel 0 into range 0 and step 2 reads channel 1 into range 1; configStep
      // then becomes 3 and the sequence is done.
      return Steps(Channel8C(step - 1, true), 6, 1, 3);
    case 9110:
      if (step == 0) return One(Req('$', "2", '!', 10), Apply::kAllFromType);
      // Reached only after the range codes are stored; its reply, or its timeout through
      // ConfigTimeoutIsDone, completes the configuration.
      return One(Req('~', "D04", '!', 4), Apply::kDone);
    case 9148:
      // Steps 0 to 5 read channels 0 to 5. Steps 6 and 7 use the other command with digits 0 and
      // 1, and their codes land in ranges 6 and 7 because the base stays 0.
      if (step <= 5) return Steps(Channel8C(step, true), 6, 0, 8);
      {
        char t[3] = {'9', HexDigit(step - 6), 0};
        return Steps(Req('$', t, '!', 7), 3, 0, 8);
      }
    case 91441:
      if (step == 0) return One(Req('$', "F", '!', 8), Apply::kFirmware);
      return One(Req('~', "D00", '!', 4), Apply::kDone);
    case 91454:
    case 91458: return step == 0 ? One(Req('@', "SC00", '!', 4), Apply::kDone) : NoRequest();
    case 910508:
    case 910516: {
      if (step == 0) {
        // Asking for channel F tells the two sizes apart: the eight-channel model must refuse it
        // with '?', the sixteen-channel one must answer with a value.
        ConfigPlan p = One(Req('$', "8CF", model == 910508 ? '?' : '!', model == 910508 ? 4 : 9), Apply::kNextStep);
        return p;
      }
      return Steps(Channel8C(step - 1, true), 6, 1, model == 910508 ? 9 : 17);
    }
    case 9215: {
      ConfigPlan p = One(Type9(step), Apply::kDigitSteps);
      // Two channels: the reply at step 1 raises configStep to 2 and ends the sequence.
      p.doneAt = 2;
      return p;
    }
    case 911610:
    case 911611: {
      ConfigPlan p = One(Type9(step), Apply::kDigitSteps);
      p.doneAt = 4;
      return p;
    }
    case 914710:
    case 914711: {
      ConfigPlan p = One(Type9(step), Apply::kDigitSteps);
      p.doneAt = 8;
      return p;
    }
    case 914720: return One(Req('$', "M", '!', 10), Apply::kNameV);
    case 914721: return One(Req('$', "M", '!', 11), Apply::kNameV2);
    default: return ConfigPlan{false, false, {}, Apply::kDone, 0, 0, 0};
  }
}

bool Hex2(const RemotePort& p, int i, uint8_t* out) {
  // Both digits are tested first because RemoteIO_HexValue gives 0 for other characters, which
  // would pass as range code 0.
  if (!RemoteIO_IsHex(p.rx[i]) || !RemoteIO_IsHex(p.rx[i + 1])) return false;
  *out = static_cast<uint8_t>(RemoteIO_HexValue(p.rx[i]) * 16 + RemoteIO_HexValue(p.rx[i + 1]));
  return true;
}

void SetRange(uint8_t* cfg, int channel, uint8_t code) {
  // Shifted by one because entry 0 is the done flag; channels outside the 31 codes are dropped.
  if (channel >= 0 && channel < kRemoteRangeCodes) cfg[1 + channel] = code;
}

void Done(RemotePort& p, uint8_t* cfg) {
  cfg[0] = 1;
  // configStep belongs to the port, not the module, so it must be back at 0 before the next module
  // starts its sequence.
  p.configStep = 0;
}

// Applies a complete reply; false when it is refused (digits that are not
// hexadecimal, an unexpected module name).
bool ApplyReply(RemotePort& p, const ConfigPlan& plan) {
  uint8_t* cfg = p.config[p.current];
  int step = p.configStep;
  uint8_t v = 0;
  switch (plan.apply) {
    case Apply::kRangeSteps:
      // A refusal returns before configStep moves, so the same step stays current.
      if (!Hex2(p, plan.hexAt, &v)) return false;
      SetRange(cfg, step - plan.base, v);
      p.configStep = static_cast<uint8_t>(step + 1);
      if (p.configStep >= plan.doneAt) Done(p, cfg);
      return true;
    case Apply::kAllFromType:
      if (!Hex2(p, 3, &v)) return false;
      // Fills 20 codes whatever the model's channel count.
      for (int c = 0; c < 20; ++c) SetRange(cfg, c, v);
      // The 9110 has its codes now, but the done flag waits for the request of step 1.
      if (p.model[p.current] == 9110)
        p.configStep = 1;
      else
        Done(p, cfg);
      return true;
    case Apply::kTypeDigitOfType:
      // The pair is the character code of a digit, so it is decoded twice: "41" gives 0x41, the
      // character 'A', which stores 10.
      if (!Hex2(p, 3, &v) || !RemoteIO_IsHex(v)) return false;
      SetRange(cfg, 0, RemoteIO_HexValue(v));
      Done(p, cfg);
      return true;
    case Apply::kNextStep: p.configStep = static_cast<uint8_t>(step + 1); return true;
    case Apply::kTwoFromType:
    case Apply::kOneFromType:
      if (!Hex2(p, 3, &v)) return false;
      SetRange(cfg, 0, v);
      if (plan.apply == Apply::kTwoFromType) SetRange(cfg, 1, v);
      Done(p, cfg);
      return true;
    case Apply::kDone: Done(p, cfg); return true;
    case Apply::kFirmware: {
      uint8_t a = p.rx[4], b = p.rx[6];
      if (a < '0' || a > '9' || b < '0' || b > '9') return false;
      // Digits 2 and 3 make 23 and finish here; 2 and 4 make 24 and need the extra request of step
      // 1.
      if (10 * (a - '0') + (b - '0') < 24)
        Done(p, cfg);
      else
        p.configStep = 1;
      return true;
    }
    case Apply::kDigitSteps:
      if (!RemoteIO_IsHex(p.rx[3])) return false;
      SetRange(cfg, step, RemoteIO_HexValue(p.rx[3]));
      p.configStep = static_cast<uint8_t>(step + 1);
      if (p.configStep >= plan.doneAt) Done(p, cfg);
      return true;
    case Apply::kNameV:
    case Apply::kNameV2:
      // The plan for kNameV also requires the reply to end right after this byte, so a "V2" name
      // does not pass as "V".
      if (p.rx[8] != 'V' || (plan.apply == Apply::kNameV2 && p.rx[9] != '2')) return false;
      for (int c = 0; c < 8; ++c) SetRange(cfg, c, plan.apply == Apply::kNameV ? 2 : 6);
      Done(p, cfg);
      return true;
  }
  return false;
}

}  // namespace

bool RemoteIO_SendConfigRequest(RemotePort& p, uint32_t now) {
  int m = p.current;
  // At the end of a sweep current equals moduleCount and names no module.
  if (m >= p.moduleCount) return false;
  ConfigPlan plan = PlanFor(p.model[m], p.configStep);
  if (!plan.has) {
    // Nothing to read for this model: marking it done keeps it from being held back from its data
    // commands.
    p.config[m][0] = 1;
    return false;
  }
  if (!plan.request) return false;
  RemoteIO_SendRequest(p, m, plan.req.lead, plan.req.tail, static_cast<int>(std::strlen(plan.req.tail)));
  p.broadcastSent = 0;
  p.sendTick = now;
  // Bytes left from an earlier reply would otherwise count towards this one.
  p.rxCount = 0;
  return true;
}

// False covers both a reply that is still incomplete and one that is refused; the caller tells
// them apart only by the time since sendTick.
bool RemoteIO_ReadConfigReply(RemotePort& p) {
  int m = p.current;
  if (m >= p.moduleCount) return false;
  RemoteIO_ReadPending(p);
  ConfigPlan plan = PlanFor(p.model[m], p.configStep);
  if (!plan.request) return false;
  // With checksum a length of 9 becomes 11: bytes 0 to 7 are summed, 8 and 9 hold the digits and
  // 10 is the CR, hence n - 3 below.
  int n = plan.req.length + (p.checksum ? 2 : 0);
  if (p.rxCount < n || p.rx[0] != plan.req.expected || p.rx[n - 1] != kCr) return false;
  if (p.checksum && !RemoteIO_CheckChecksum(p.rx, n - 3)) return false;
  return ApplyReply(p, plan);
}

bool RemoteIO_ConfigTimeoutIsDone(int32_t model, uint8_t step) {
  // At step 1 the 9110 and 91441 have already delivered what step 0 reads, so silence loses
  // nothing. The other two models store no codes at any step.
  return ((model == 9110 || model == 91441) && step == 1) || model == 91454 || model == 91458;
}
