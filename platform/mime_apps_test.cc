/*
 * Feeds short mimeapps.list texts to the read, set and remove functions and compares whole
 * results, so that a change to a neighbouring line fails as well. Most of the weight is on the
 * round trip: a key set and then removed should give the earlier text back, apart from a final
 * line end that setting had to add.
 */
#include "platform/mime_apps.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kType = "x-scheme-handler/demo";

TEST(MimeApps, ReadsTheFirstEntryOfTheDefaultsGroupOnly) {
  // Each line but one is a near miss: another group, a comment, a longer key, a repeated key. The
  // match has blanks around its key, which must be ignored.
  const std::string text =
      "[Added Associations]\n"
      "x-scheme-handler/demo=added.desktop;\n"
      "[Default Applications]\n"
      "# x-scheme-handler/demo=comment.desktop\n"
      "x-scheme-handler/demo-two=two.desktop\n"
      "  x-scheme-handler/demo = first.desktop;second.desktop;\n"
      "x-scheme-handler/demo=later.desktop\n";
  EXPECT_EQ(DefaultApplication(text, kType), "first.desktop");
  EXPECT_EQ(DefaultApplicationsValue(text, kType), "first.desktop;second.desktop;");
  EXPECT_EQ(DefaultApplication(text, "x-scheme-handler/other"), std::nullopt);
  EXPECT_EQ(DefaultApplication("", kType), std::nullopt);
}

TEST(MimeApps, SettingAndRemovingAKeyGivesTheFileBack) {
  struct Case {
    const char* what;
    std::string before;
    std::string withKey;
    // Defaults to the text before, so a case names a fourth string only where the round trip
    // differs: the line end added after an unfinished last line stays.
    std::string removed = before;  // what removing the key again gives
  } cases[] = {
      {"no file", "", "[Default Applications]\nx-scheme-handler/demo=app.desktop;\n"},
      {"other groups", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/demo=app.desktop;\n"},
      {"no final line end", "[Default Applications]\ntext/plain=ed.desktop",
       "[Default Applications]\ntext/plain=ed.desktop\nx-scheme-handler/demo=app.desktop;\n",
       "[Default Applications]\ntext/plain=ed.desktop\n"},
      {"key goes after the group's last key, before blank lines and the next group",
       "[Default Applications]\n# mine\ntext/plain=ed.desktop\n\n[Removed Associations]\n",
       "[Default Applications]\n# mine\ntext/plain=ed.desktop\nx-scheme-handler/demo="
       "app.desktop;\n\n[Removed Associations]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string with = SetDefaultApplicationsValue(c.before, kType, "app.desktop;");
    EXPECT_EQ(with, c.withKey);
    // In the first two cases the key was its group's only line, so the header, and the blank line
    // set before it, must go too.
    EXPECT_EQ(RemoveDefaultApplicationsKey(with, kType), c.removed);
  }
}

TEST(MimeApps, AnExistingValueIsReplacedInPlaceAndOthersStay) {
  const std::string before =
      "[Default Applications]\nx-scheme-handler/demo=old.desktop;\ntext/html=web.desktop\n";
  const std::string after = SetDefaultApplicationsValue(before, kType, "new.desktop;");
  EXPECT_EQ(after,
            "[Default Applications]\nx-scheme-handler/demo=new.desktop;\ntext/html=web.desktop\n");
  // Restoring the earlier value is setting it again.
  EXPECT_EQ(SetDefaultApplicationsValue(after, kType, "old.desktop;"), before);
  // A group that still holds a key stays when one key goes.
  EXPECT_EQ(RemoveDefaultApplicationsKey(after, kType),
            "[Default Applications]\ntext/html=web.desktop\n");
  // Removing a key that isn't there returns the text unchanged.
  EXPECT_EQ(RemoveDefaultApplicationsKey(after, "absent/type"), after);
}

}  // namespace
