// Fixture of the host-layer tests: a fresh data root with default settings
// and the memory files unmapped, so each test starts from a clean machine.
#pragma once

#include <gtest/gtest.h>

#include "platform/host/hostregistry.h"
#include "platform/host/hostsettings.h"
#include "platform/host/nebsdk.h"
#include "support/dataroot.h"

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    HostSettings_Set(HostSettings());
    HostReg_Clear();
    NebHost_CloseMemories();
    neb_EnableEEPROM(0);
  }
  ~HostTest() override { NebHost_CloseMemories(); }

  // Writes ROOT/host/settings.txt and loads it.
  void WriteSettings(const std::string& text) {
    root.WriteFile("host/settings.txt", text);
    ASSERT_TRUE(HostSettings_Load());
  }

  z9test::TempDataRoot root;
};
