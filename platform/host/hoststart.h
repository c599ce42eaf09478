// Start-up of the host layer, called once by the runtime main before
// anything else touches the host.
#pragma once

// In order: chooses the data root (HostPath_ChooseRoot with the --root
// argument or null), loads the settings (warnings on stderr), applies the
// settings' tick start, loads the clock offset, loads the registry (a fresh
// root gets its defaults), plugs the boards the settings name and opens the
// HMI shared-memory segment (falling back to the in-process registers).
// False when the root, the settings or the registry cannot be used.
bool Host_Start(const char* rootOption);
