// The simulated modules on the simulated backplane's internal line: a module
// plugged into a slot answers on COM0 while that slot is selected.
#pragma once

#include <string>

struct SimModule;

// Plugs a module of a model into slot 0..7; the backplane owns it (deleted
// when pulled). Null for an unknown model or slot.
SimModule* SimLine_Plug(int slot, const std::string& model);
void SimLine_Pull(int slot);

// Registers the settings type "module": "slot0 = module MODEL [knob=value
// ...]" (see tools/sim/README.md).
void SimLine_Register();
