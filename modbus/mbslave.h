// Modbus slave request processing over the exchange areas of table 30.
#pragma once

#include <cstdint>

// Serves one request frame of `length` bytes (tcp: kind 17 with its MBAP
// header, else RTU) and answers the answer's length (0: no answer).
uint16_t Z9MBS_ServeFrame(uint8_t* runtime, const uint8_t* request, uint16_t length,
                          uint8_t* answer, bool tcp);
