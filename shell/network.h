// Network settings and presence beacon.
//
// The shell keeps a copy of LAN1's address and mask from the registry
// ("Comm\LAN1\Parms\TcpIp"), announces the controller with a 10-byte UDP
// datagram ("1111111111") to port 40753 of LAN1's broadcast address every
// 20 s, and rewrites LAN1's settings in the registry. On the host the
// registry is ROOT/host/registry.txt and the runtime never re-addresses or
// re-powers the machine: the settings writes change the registry only, the
// rebind re-reads it and reopens the beacon, the power operations keep only
// their registry part. The beacon socket binds to LAN1's address, or to the
// --bind address when one is set.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint16_t kNetBeaconPort = 40753;      // destination
inline constexpr uint16_t kNetBeaconLocalPort = 40751;  // local (40757 / 40759 in roles 7 / 9)
inline constexpr uint32_t kNetBeaconPeriodMs = 20000;  // sent when more has passed
inline constexpr size_t kNetBeaconSize = 10;
inline constexpr size_t kNetLan1TextMax = 95;  // characters of each Lan1Config text
inline constexpr char kNetLan1Key[] = "Comm\\LAN1\\Parms\\TcpIp";
inline constexpr char kNetNdisPowerKey[] = "Comm\\NDIS\\NdisPower";

// Reads "IpAddress" and "Subnetmask" into the LAN1 copy; a value that is
// absent leaves its text unchanged, a value longer than 95 characters
// empties it (a cut address would name another host).
void Net_ReadLan1Config();
// The LAN1 address and mask texts read by Net_ReadLan1Config ("" before).
std::string Net_GetLan1Address();
std::string Net_GetLan1Mask();

// The beacon: opened at start-up, sent by the system thread, closed at the
// main loop's shut-down and reopened by the next beacon turn.
void Net_StartBeacon();
void Net_OpenBeacon();
void Net_SendBeacon();
void Net_CloseBeacon();
void Net_StopBeacon();
bool Net_IsBeaconOpen();
// Tick of the last beacon send (the system thread sends when more than
// 20000 ms have passed; an opening sets it 5000 ms back).
uint32_t Net_GetLastBeaconTick();
// Destination of the beacon for a LAN1 address and mask: the address with
// its last octet 255, or its last two when the mask is exactly 255.255.0.0.
// "" when the address is not an IPv4 text.
std::string Net_BeaconDestination(const std::string& address, const std::string& mask);

// Writes LAN1's settings: each non-null text (at most 63 characters kept),
// and EnableDHCP always. Answers 0 on success, the adapter number for an
// adapter other than 1 (87 for adapter 0), 1 when the registry could not be
// written.
uint32_t Net_WriteLan1Config(int adapter, const char* address, const char* mask, bool dhcp,
                             const char* gateway);
// Re-reads LAN1's settings and reopens the beacon when it was open.
void Net_RebindLan1();
// Adapter power: the host's adapters are never switched; does nothing.
void Net_SetAdapterPower(int adapter, bool on);
// enable: deletes "LAN1" under "Comm\NDIS\NdisPower"; disable: writes it as 4.
void Net_SetNdisPower(int adapter, bool enable);
// "218.b.c.d" from the tick count t: bits 8-15, 16-23 and 24-31 of t, the
// last ORed with 117 in rotary role 7, 119 in role 9, 115 otherwise.
std::string Net_MakeStandbyAddress();
std::string Net_StandbyAddressFor(uint32_t tickMs, uint16_t role);
// 7 to 15 characters of digits and dots, exactly three dots, every part at
// most 255 (a part may be empty).
bool Net_IsIPv4Text(const char* text);
