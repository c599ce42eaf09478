// Serial transport of the communication server: workbench frames with a
// CRC-16 and Modbus RTU requests on one serial port in slot 1.
#pragma once

struct Z9CommServer;

// Opens the port named by the settings text into slot 1; nonzero on success.
int Z9Comm_OpenSerial(Z9CommServer* server, const char* settingsText);
void Z9Comm_CloseSerial(Z9CommServer* server);
// One serial pass (send, drop a stale partial request, receive).
void Z9Comm_PollSerial(Z9CommServer* server);
