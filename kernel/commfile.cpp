// File transfer and discovery. Not built yet: kind-19 requests are released
// unanswered and discovery datagrams are left unanswered.
#include "kernel/commfile.h"

void Z9Comm_ServeFileRequest(Z9CommServer*, uint16_t) {}
void Z9Comm_AnswerDiscovery(Z9Socket, uint16_t) {}
