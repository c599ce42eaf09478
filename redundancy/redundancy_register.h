// The redundancy's part of the start-up wiring: its custom blocks.
#pragma once

void Red_Register();
