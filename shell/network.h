// Network settings and presence beacon (LAN1 settings from the registry, the
// UDP beacon every 20 s). Hooks until the module lands: the settings read
// keeps the registry's LAN1 address for the LAN link state, the beacon does
// nothing.
#pragma once

#include <cstdint>
#include <string>

void Net_ReadLan1Config();
// The LAN1 address text read by Net_ReadLan1Config ("" before).
std::string Net_GetLan1Address();
std::string Net_GetLan1Mask();
void Net_StartBeacon();
void Net_OpenBeacon();
void Net_SendBeacon();
void Net_CloseBeacon();
void Net_StopBeacon();
// Tick of the last beacon send (the system thread sends when more than
// 20000 ms have passed).
uint32_t Net_GetLastBeaconTick();
