/*
 * Checks the version line built from a hardware id, and the length limit of the status text.
 */
#include "shell/mainshell.h"

#include <gtest/gtest.h>

namespace {

TEST(MainShellTest, VersionLine) {
  EXPECT_EQ(Shell_VersionText(), "1.03");
  // The id gives its third and fifth characters; the 7 and the last 3 are fixed text, as the HWx
  // case shows.
  EXPECT_EQ(Shell_VersionLine(u"HWk7k3"), "HM-k7k3 driver Version 1.03, Apr.26,2016 build 23");
  // Characters that the hardware id does not have show as '?'.
  EXPECT_EQ(Shell_VersionLine(u"HWx"), "HM-x7?3 driver Version 1.03, Apr.26,2016 build 23");
  EXPECT_EQ(Shell_VersionLine(u""), "HM-?7?3 driver Version 1.03, Apr.26,2016 build 23");
  EXPECT_EQ(Shell_VersionLine(u"HW\u00e9\u00e9\u00e9"),
            "HM-?7?3 driver Version 1.03, Apr.26,2016 build 23");
}

TEST(MainShellTest, SharedTextsAreCutTo128Characters) {
  Main_SetStatusText(std::string(200, 'x').c_str());
  EXPECT_EQ(Main_GetStatusLine().size(), 128u);
  Main_SetStatusText(nullptr);
  EXPECT_EQ(Main_GetStatusLine(), "");
}

}  // namespace
