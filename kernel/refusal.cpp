/*
 * Copies a refusal text into a per-thread buffer; a first byte of 0 marks it empty.
 */
#include "kernel/refusal.h"

#include <cstdio>

namespace {
thread_local char t_detail[160];
}  // namespace

void Z9Refusal_Clear() { t_detail[0] = 0; }

uint16_t Z9Refusal_Say(uint16_t code, const char* text) {
  // Text beyond 159 characters is cut.
  if (t_detail[0] == 0 && text != nullptr) std::snprintf(t_detail, sizeof t_detail, "%s", text);
  return code;
}

const char* Z9Refusal_Detail() { return t_detail; }
