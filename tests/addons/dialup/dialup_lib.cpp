// A stand-in for the dial-up library with its six calls: each is recorded
// as one line that dialup_calls() hands back; get_status and get_command
// answer values whose low bytes the blocks keep.
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
std::string g_calls;
void Note(const std::string& line) { g_calls += line + "\n"; }
}  // namespace

extern "C" {
void set_neb_model_version(int a, int b, int c) {
  Note("set_neb_model_version " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
}
void set_command(int c) { Note("set_command " + std::to_string(c)); }
void set_disconnect_command() { Note("set_disconnect_command"); }
int get_status() {
  Note("get_status");
  return 0x1234;
}
int get_command() {
  Note("get_command");
  return -2;
}
void set_new_ping_ip(uint32_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "set_new_ping_ip %08x", address);
  Note(text);
}
const char* dialup_calls() { return g_calls.c_str(); }
void dialup_clear() { g_calls.clear(); }
}
