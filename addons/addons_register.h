// The add-on services' part of the start-up wiring: their custom blocks.
#pragma once

void Addons_Register();
