// The custom block rows of the COM, control, controller service, clock,
// message, string, scaling, directory and dial-up blocks.
#pragma once

// Hands the rows to the block registry (called by Addons_Register).
void AddonBlocks_Register();
