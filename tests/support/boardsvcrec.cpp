/*
 * Keeps observer lines in one mutex-guarded list, which Keep fills once BoardSvc_ClearCalls has
 * installed it.
 */
#include "support/boardsvcrec.h"

#include <mutex>

#include "io/boardsvc.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;

void Keep(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.emplace_back(line);
}

}  // namespace

std::vector<std::string> BoardSvc_Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void BoardSvc_ClearCalls() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
  }
  // Called with the mutex released, so the two locks never nest here.
  BoardSvc_SetObserver(&Keep);
}

bool BoardSvc_Called(const std::string& prefix) {
  // Searches a copy, so recording can go on meanwhile.
  for (const std::string& c : BoardSvc_Calls())
    if (c.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}
