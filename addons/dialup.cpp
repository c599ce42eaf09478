#include "addons/dialup.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "addons/addonpins.h"
#include "platform/host/hostpath.h"

namespace {

// The library's calls (C linkage; the address in network order).
struct DialUpLib {
  void* handle = nullptr;
  void (*setCommand)(int) = nullptr;
  void (*setDisconnect)() = nullptr;
  int (*getStatus)() = nullptr;
  int (*getCommand)() = nullptr;
  void (*setPingIp)(uint32_t) = nullptr;
};

DialUpLib g_lib;
std::mutex g_libLock;

template <typename F>
void Bind(void* h, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(h, name));
}

// The loaded library, or null when there is none in the data root.
const DialUpLib* Lib() {
  std::lock_guard<std::mutex> lock(g_libLock);
  if (g_lib.handle != nullptr) return &g_lib;
  std::string path;
  if (!HostPath_Map("\\dial_up_orvane.dll", &path) || path.empty() || path[0] != '/') return nullptr;
  if (access(path.c_str(), R_OK) != 0) return nullptr;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  g_lib.handle = h;
  Bind(h, "set_command", &g_lib.setCommand);
  Bind(h, "set_disconnect_command", &g_lib.setDisconnect);
  Bind(h, "get_status", &g_lib.getStatus);
  Bind(h, "get_command", &g_lib.getCommand);
  Bind(h, "set_new_ping_ip", &g_lib.setPingIp);
  return &g_lib;
}

}  // namespace

void DialUp_Unload() {
  std::lock_guard<std::mutex> lock(g_libLock);
  if (g_lib.handle != nullptr) dlclose(g_lib.handle);
  g_lib = DialUpLib{};
}

// | OK.
int32_t Z9Dial_Connect(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 1, [](const AddonCall& c) {
    const DialUpLib* lib = Lib();
    bool ok = lib != nullptr && lib->setCommand != nullptr;
    if (ok) lib->setCommand(1);
    c.SetBool(0, ok);
  });
}

int32_t Z9Dial_Disconnect(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 1, [](const AddonCall& c) {
    const DialUpLib* lib = Lib();
    bool ok = lib != nullptr && lib->setDisconnect != nullptr;
    if (ok) lib->setDisconnect();
    c.SetBool(0, ok);
  });
}

// | STATE: the low byte of the library's status.
int32_t Z9Dial_State(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 1, [](const AddonCall& c) {
    const DialUpLib* lib = Lib();
    int v = lib != nullptr && lib->getStatus != nullptr ? lib->getStatus() : 0;
    c.SetDint(0, v & 0xFF);
  });
}

int32_t Z9Dial_ReadCmd(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 1, [](const AddonCall& c) {
    const DialUpLib* lib = Lib();
    int v = lib != nullptr && lib->getCommand != nullptr ? lib->getCommand() : 0;
    c.SetDint(0, v & 0xFF);
  });
}

// OPTION VALUE OK: option 1 hands a valid dotted address to the library;
// OK tells whether it was handed over.
int32_t Z9Dial_Option(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    const DialUpLib* lib = Lib();
    c.SetBool(2, false);
    if (c.Dint(0) != 1 || lib == nullptr || lib->setPingIp == nullptr) return;
    in_addr a{};
    // Strictly four dotted numbers: no trailing text, and 255.255.255.255,
    // which inet_addr cannot tell from an error, is an address.
    if (inet_pton(AF_INET, c.Text(1).c_str(), &a) != 1) return;
    lib->setPingIp(a.s_addr);
    c.SetBool(2, true);
  });
}
