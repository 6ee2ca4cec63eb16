// The built bundle's property list: what the system reads before it asks the
// user anything on the program's behalf.
#include "platform/plist/PropertyList.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace moorwick;

// Without a usage description the system refuses the program's Apple events
// to the Finder outright, without ever asking the user.
TEST(BundleInfo, SaysWhyTheProgramControlsTheFinder) {
    std::string bundle = MOORWICK_PROGRAM;
    for (int i = 0; i < 3; ++i) bundle = bundle.substr(0, bundle.rfind('/'));
    const plist::Value info = plist::Value::readFile(bundle + "/Contents/Info.plist");
    EXPECT_EQ(info.string("CFBundleIdentifier"), "com.quorlen.Moorwick");
    const auto why = info.string("NSAppleEventsUsageDescription");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("Finder"), std::string::npos) << *why;
    EXPECT_NE(why->find("Trash"), std::string::npos) << *why;
}
