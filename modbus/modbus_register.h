// The Modbus subsystem's part of the start-up wiring: the kernel's Modbus
// entry points, the Modbus blocks and the device identification function.
#pragma once

void Modbus_Register();
