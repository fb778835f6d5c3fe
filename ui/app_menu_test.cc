#include "ui/app_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

TEST(AppMenu, TitlesWithAPlaceholderReceiveTheNameOthersStay) {
  EXPECT_THAT(MakeDefaultAppMenu("My App").itemTitles,
              ElementsAre("About My App", "Preferences...", "Services", "Hide My App",
                          "Hide Others", "Show All", "Quit My App"));
  // A name that itself holds format characters is put in as it stands.
  EXPECT_EQ(MakeDefaultAppMenu("50%@off").itemTitles.front(), "About 50%@off");
  EXPECT_EQ(MakeDefaultAppMenu("x").itemTitles.size(), DefaultAppMenuTitles().size());
}

}  // namespace
