#include "platform/Error.hpp"
#include "platform/PropertyList.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::plist;

namespace {

Value sample() {
    Value v;
    v.set("name", "Écrit 中文 🚀");
    v.set("count", int64_t{-42});
    v.set("big", int64_t{1} << 40);
    v.set("ratio", 0.25);
    v.set("flag", true);
    v.set("blob", Data{0, 1, 2, 255});
    v.set("when", dateFromSeconds(1714555812.0));
    v.set("list", Array{Value("a"), Value(int64_t{1}), Value(Dictionary{{"k", Value(false)}})});
    return v;
}

}  // namespace

TEST(PropertyList, RoundTripsEveryTypeInBothForms) {
    for (auto format : {Format::xml, Format::binary}) {
        Value original = sample();
        Value back = Value::parse(original.serialize(format));
        EXPECT_EQ(back, original) << (format == Format::xml ? "xml" : "binary");
        EXPECT_EQ(back.integer("count"), -42);
        EXPECT_EQ(*back.string("name"), "Écrit 中文 🚀");
    }
}

TEST(PropertyList, DatesKeepMicrosecondsAndCompareEqualAfterStoring) {
    Date d = now();
    Value back = Value::parse(Value(Dictionary{{"d", Value(d)}}).serialize(Format::binary));
    ASSERT_TRUE(back.find("d")->dateValue());
    EXPECT_EQ(*back.find("d")->dateValue(), d) << "a stored date must compare equal to the one written";
    // The XML form keeps whole seconds.
    Value xml = Value::parse(Value(Dictionary{{"d", Value(d)}}).serialize(Format::xml));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*xml.find("d")->dateValue()),
              std::chrono::floor<std::chrono::seconds>(d));
    // Dates before the reference date and before 1970 survive too.
    Date early = dateFromSeconds(-12345.5);
    EXPECT_EQ(*Value::parse(Value(Array{Value(early)}).serialize(Format::binary)).arrayValue()->at(0).dateValue(), early);
}

TEST(PropertyList, RejectsGarbageWithACorruptFileError) {
    for (std::string bad : {std::string(), std::string("not a plist"), std::string("bplist00\x01\x02", 10)}) {
        try {
            Value::parse(bad);
            ADD_FAILURE() << "parsed garbage: " << bad;
        } catch (const Error& e) {
            EXPECT_TRUE(e.isCocoa(cocoa_code::fileReadCorruptFile));
        }
    }
}

TEST(PropertyList, ReadsTheXmlThePlatformWrites) {
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.App</string>
<key>LSUIElement</key><true/>
<key>Size</key><integer>-7</integer>
<key>Created</key><date>2024-05-01T09:30:12Z</date>
</dict></plist>)";
    Value v = Value::parse(std::string(xml));
    EXPECT_EQ(*v.string("CFBundleIdentifier"), "com.example.App");
    EXPECT_EQ(v.boolean("LSUIElement"), true);
    EXPECT_EQ(v.integer("Size"), -7);
    EXPECT_EQ(secondsSince1970(*v.find("Created")->dateValue()), 1714555812.0);
}
