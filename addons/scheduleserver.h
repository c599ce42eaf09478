// Schedule file server on TCP port 49495. Hook until the module lands.
#pragma once

// One step of the server's state machine; nothing while it does not run.
// Called by the system thread every 20 ms.
void ScheduleServer_Poll();
