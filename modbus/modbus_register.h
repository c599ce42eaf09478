// The Modbus subsystem's part of the start-up wiring: the kernel's Modbus
// entry points, the Modbus blocks and the device identification function.
#pragma once

void Modbus_Register();

// The kernel's Modbus entry points and the device identification function
// alone, without the blocks.
void Modbus_RegisterRuntime();
