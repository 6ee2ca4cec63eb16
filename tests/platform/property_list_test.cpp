#include "platform/portable/Error.hpp"
#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A number the program's integers cannot hold is damage, never another number.
TEST(PropertyList, AnIntegerBeyondSixtyFourBitsIsDamageAndNeverAnotherNumber) {
    auto xml = [](const std::string& number) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>n</key><integer>" + number +
               "</integer></dict></plist>";
    };
    // A binary list of one sixteen-byte integer: the form for what eight bytes cannot hold.
    auto binary16 = [](uint64_t high, uint64_t low) {
        std::string b = "bplist00";
        b += '\x14';
        for (int i = 7; i >= 0; --i) b += static_cast<char>((high >> (8 * i)) & 0xFF);
        for (int i = 7; i >= 0; --i) b += static_cast<char>((low >> (8 * i)) & 0xFF);
        b += '\x08';                                     // the offset table: the one object at 8
        b += std::string(6, '\0') + '\x01' + '\x01';     // offset and reference sizes
        for (uint64_t v : {uint64_t{1}, uint64_t{0}, uint64_t{25}})
            for (int i = 7; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        return b;
    };
    struct Kept {
        std::string bytes;
        int64_t value;
    } kept[] = {
        {xml("9223372036854775807"), INT64_MAX}, {xml("-9223372036854775808"), INT64_MIN},
        {xml("-1"), -1},                          {xml(" 0x7fffffffffffffff "), INT64_MAX},
        {binary16(0, 5), 5},                      {binary16(UINT64_MAX, uint64_t(-7)), -7},
    };
    for (const auto& c : kept) {
        Value v = Value::parse(c.bytes);
        const std::optional<int64_t> got = v.isInteger() ? v.integerValue() : v.integer("n");
        EXPECT_EQ(got, c.value) << c.bytes;
    }
    for (const std::string& damaged :
         {xml("9223372036854775808"), xml("18446744073709551615"), xml("99999999999999999999"),
          xml("-9223372036854775809"), xml("0x8000000000000000"), xml("01000000000000000000000"),
          binary16(0, uint64_t(INT64_MAX) + 1), binary16(1, 0)}) {
        try {
            Value v = Value::parse(damaged);
            ADD_FAILURE() << "read as " << (v.isInteger() ? *v.integerValue() : v.integer("n").value_or(0)) << ": "
                          << damaged;
        } catch (const Error& e) {
            EXPECT_TRUE(e.isCocoa(cocoa_code::fileReadCorruptFile)) << e.description();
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

TEST(PropertyList, AnIndependentParserReadsOurBinaryForm) {
    if (moorwick::test::shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
    moorwick::test::TempDir dir;
    Value v = sample();
    v.set("old", dateFromSeconds(499137600.25));  // 1985, before the format's reference date
    v.set("many", Array(300, Value("x")));        // more than 255 objects: wider references
    moorwick::test::writeFile(dir / "v.plist", v.serialize(Format::binary));
    // The same value written object by object, every container after its contents.
    binary::StreamWriter streamed(2000);
    moorwick::test::writeFile(dir / "s.plist", streamed.finish(streamed.value(v)));
    const std::string script =
        "import plistlib,sys,datetime\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "e=datetime.datetime(1970,1,1)\n"
        "assert d['name']=='Écrit 中文 🚀', d['name']\n"
        "assert d['count']==-42 and d['big']==1<<40 and d['ratio']==0.25 and d['flag'] is True\n"
        "assert d['blob']==bytes([0,1,2,255])\n"
        "assert (d['when']-e).total_seconds()==1714555812.0, d['when']\n"
        "assert abs((d['old']-e).total_seconds()-499137600.25)<1e-6, d['old']\n"
        "assert d['list'][2]['k'] is False and len(d['many'])==300\n";
    moorwick::test::writeFile(dir / "check.py", script);
    for (const char* file : {"v.plist", "s.plist"})
        EXPECT_EQ(moorwick::test::shell("python3 " + dir / "check.py" + " " + dir / file), 0)
            << "python's plistlib disagrees with our binary property list " << file;
}

TEST(PropertyList, AStreamedListReadsBackWholeAndObjectByObject) {
    Value v = sample();
    v.set("many", Array(300, Value(Dictionary{{"k", Value("x")}})));
    binary::StreamWriter writer(3000);
    const std::string bytes = writer.finish(writer.value(v));
    EXPECT_EQ(Value::parse(bytes), v);

    binary::Document document(bytes.data(), bytes.size());
    ASSERT_TRUE(document.isDictionary(document.top()));
    size_t checked = 0;
    for (const auto& [key, ref] : document.dictionaryMembers(document.top())) {
        EXPECT_EQ(document.value(ref), *v.find(key)) << key;
        if (key != "many") continue;
        ASSERT_TRUE(document.isArray(ref));
        auto items = document.arrayItems(ref);
        ASSERT_EQ(items.size(), 300u);
        EXPECT_EQ(document.value(items[299]), Value(Dictionary{{"k", Value("x")}}));
        EXPECT_ANY_THROW(document.arrayItems(items[0]));  // a dictionary, not a list
        ++checked;
    }
    EXPECT_EQ(checked, 1u);
    // A writer told too few objects refuses to go on rather than write a
    // list whose references do not fit.
    binary::StreamWriter small(2);
    small.string("a");
    small.string("b");
    EXPECT_ANY_THROW(small.string("c"));
}

TEST(PropertyList, ReadsWhatAnIndependentWriterProduces) {
    if (moorwick::test::shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
    moorwick::test::TempDir dir;
    ASSERT_EQ(moorwick::test::shell("python3 -c \"import plistlib,datetime;"
                                    "plistlib.dump({'s':'ünï','n':-3,'u':'x'*40,'same':['x'*40,'x'*40],"
                                    "'d':datetime.datetime(1985,10,26,8,15),'b':b'\\\\x00'*20},"
                                    "open('" + dir / "py.plist" + "','wb'),fmt=plistlib.FMT_BINARY)\""), 0);
    Value v = Value::readFile(dir / "py.plist");
    EXPECT_EQ(*v.string("s"), "ünï");
    EXPECT_EQ(v.integer("n"), -3);
    EXPECT_EQ(v.find("same")->arrayValue()->at(1), Value(std::string(40, 'x')));
    EXPECT_EQ(secondsSince1970(*v.find("d")->dateValue()), 499162500.0);
    EXPECT_EQ(v.find("b")->dataValue()->size(), 20u);
}

TEST(PropertyList, DamagedBinaryInputFailsCleanly) {
    std::string good = sample().serialize(Format::binary);
    uint32_t seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string bad = good;
        for (int flips = 0; flips < 1 + round % 4; ++flips) {
            seed = seed * 1103515245 + 12345;
            bad[(seed >> 8) % bad.size()] = static_cast<char>(seed >> 24);
        }
        try {
            Value::parse(bad);
        } catch (const Error&) {
        }
    }
    SUCCEED();
}

TEST(PropertyList, DeepNestingAndNulCharactersAreRefusedWithoutStoppingTheProcess) {
    auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        for (int i = 0; i < levels; ++i) xml += open;
        for (int i = 0; i < levels; ++i) xml += close;
        return xml + "</plist>";
    };
    struct Case {
        const char* what;
        std::string xml;
        bool accepted;
    } cases[] = {
        {"200,000 arrays", nested(200000, "<array>", "</array>"), false},
        {"200,000 dictionaries", nested(200000, "<dict><key>k</key>", "</dict>"), false},
        {"arrays never closed", nested(200000, "<array>", ""), false},
        {"513 arrays, as deep as a list may be", nested(513, "<array>", "</array>"), true},
        {"514 arrays", nested(514, "<array>", "</array>"), false},
        {"a NUL byte in a key and a string",
         std::string("<plist version=\"1.0\"><dict><key>a\0b</key><string>c\0d</string></dict></plist>", 76), false},
        {"a NUL character reference", "<plist version=\"1.0\"><string>a&#0;b&#x00;</string></plist>", false},
        {"depth only inside a comment", "<plist version=\"1.0\"><array><!--" + nested(2000, "<array>", "") +
                                            "--><array/><string>a&lt;b</string></array></plist>", true},
    };
    for (const auto& c : cases) {
        std::optional<Value> parsed;
        try {
            parsed = Value::parse(c.xml);
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), cocoa_code::fileReadCorruptFile) << c.what;
        }
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.what;
    }
}

// A binary list may name one object from many places (writers share a value
// they store twice), so one large string or data object named again and
// again, or layers of arrays each naming the next a thousand times, decode
// into far more memory than the file holds. A list that would
// decode into many times its own size is damage, refused before the memory
// runs out; one that names a large object a few times still reads. Each case
// parses in a child whose address space is bounded, so a parser that runs out
// fails its case rather than the machine.
TEST(PropertyList, AnObjectNamedOverAndOverIsRefusedBeforeItFillsTheMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the bound allows";
#endif
    // An array (the top object) naming the object at index 1 `references`
    // times; that object is `size` bytes of data or text. Every further entry
    // of the offset table names it too, so that the array may be that long.
    auto shared = [](uint8_t kind, uint32_t size, uint16_t references) {
        auto put = [](std::string& b, uint64_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        const uint64_t objects = references / 2 + 2;
        std::string b = "bplist00";
        b += '\xAF';
        b += '\x11';
        put(b, references, 2);
        for (uint16_t i = 0; i < references; ++i) put(b, 1, 2);
        const uint64_t named = b.size();
        b += static_cast<char>(kind | 0x0F);
        b += '\x12';
        put(b, size, 4);
        b.append(size, 'x');
        const uint64_t table = b.size();
        put(b, 8, 4);
        for (uint64_t i = 1; i < objects; ++i) put(b, named, 4);
        b += std::string(6, '\0') + '\x04' + '\x02';
        put(b, objects, 8);
        put(b, 0, 8);
        put(b, table, 8);
        return b;
    };
    // Arrays in `levels` layers, each naming the next `references` times, the
    // last naming one `true`: a few kilobytes of references and an offset
    // table of `objects` entries (all but the arrays' naming the `true`),
    // which decode into references to the power of the layers.
    auto layered = [](uint16_t references, int levels, uint64_t objects) {
        auto put = [](std::string& b, uint64_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        std::string b = "bplist00";
        std::vector<uint64_t> offsets;
        for (int level = 0; level < levels; ++level) {
            offsets.push_back(b.size());
            b += '\xAF';
            b += '\x11';
            put(b, references, 2);
            for (uint16_t i = 0; i < references; ++i) put(b, static_cast<uint64_t>(level + 1), 4);
        }
        offsets.push_back(b.size());
        b += '\x09';
        const uint64_t table = b.size();
        for (uint64_t i = 0; i < objects; ++i) put(b, i < offsets.size() ? offsets[i] : offsets.back(), 4);
        b += std::string(6, '\0') + '\x04' + '\x04';
        put(b, objects, 8);
        put(b, 0, 8);
        put(b, table, 8);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"two layers of 100 arrays", layered(100, 2, 1000), true},
        {"three layers of 1,000 arrays beside a long offset table", layered(1000, 3, 500000), false},
        {"a MiB of data named 16 times", shared(0x40, 1u << 20, 16), true},
        {"a MiB of text named 16 times", shared(0x50, 1u << 20, 16), true},
        {"a MiB of data named 8,192 times", shared(0x40, 1u << 20, 8192), false},
        {"a MiB of text named 8,192 times", shared(0x50, 1u << 20, 8192), false},
    };
    enum Outcome { readWhole = 10, refused = 11, otherError = 12, outOfMemory = 13 };
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Room for the cases that read (16 MiB each), far less than 8 GiB.
            long kib = 0;
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) kib = std::stol(line.substr(7));
            const rlim_t bound = static_cast<rlim_t>(kib) * 1024 + (rlim_t{512} << 20);
            const struct rlimit limit{bound, bound};
            if (kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(otherError);
            try {
                const Value v = Value::parse(c.bytes);
                ::_exit(v.isArray() ? readWhole : otherError);
            } catch (const Error& e) {
                ::_exit(e.isCocoa(cocoa_code::fileReadCorruptFile) ? refused : otherError);
            } catch (const std::bad_alloc&) {
                ::_exit(outOfMemory);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the parse ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.accepted ? readWhole : refused) << c.what;
    }
}

// Within a parse memory the same bytes parse to the same value once parsed,
// other bytes (however alike) to their own, and bytes that are no property
// list fail every time.
TEST(PropertyList, AParseMemoryAnswersOnlyForTheVeryBytesItParsed) {
    ParseMemo memo;
    const std::string first = sample().serialize(Format::xml);
    Value changed = sample();
    changed.set("count", int64_t{-43});
    const std::string second = changed.serialize(Format::xml);
    ASSERT_EQ(first.size(), second.size());
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(Value::parse(first) == sample());
        EXPECT_TRUE(Value::parse(second) == changed);
        EXPECT_TRUE(Value::parse(sample().serialize(Format::binary)) == sample());
        EXPECT_THROW(Value::parse(first.substr(0, first.size() / 2)), Error);
    }
}

// A property list is read from a regular file only: a pipe, a folder or a
// device at its path (or at the end of a link there) is an error at once,
// never a wait for a writer or an endless read. A link to a regular file is
// still read through, as before.
TEST(PropertyList, ReadingAFileRefusesWhatIsNoRegularFileWithoutWaiting) {
    moorwick::test::TempDir dir;
    const std::string plistBytes = Value(Dictionary{{"k", Value("v")}}).serialize(Format::xml);
    moorwick::test::writeFile(dir / "real.plist", plistBytes);
    ASSERT_EQ(::mkfifo((dir / "pipe.plist").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder.plist").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.plist").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "pipe.plist").c_str(), (dir / "to-pipe.plist").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "real.plist").c_str(), (dir / "to-real.plist").c_str()), 0);
    struct Case {
        const char* name;
        bool readable;
    } cases[] = {
        {"real.plist", true}, {"to-real.plist", true}, {"pipe.plist", false},   {"to-pipe.plist", false},
        {"folder.plist", false}, {"zero.plist", false}, {"missing.plist", false},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        auto read = std::async(std::launch::async, [path] { return Value::tryReadFile(path); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a reader stuck on the pipe go before failing.
            const int writer = ::open((dir / "pipe.plist").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << c.name << " held the reader";
            read.wait();
            continue;
        }
        const std::optional<Value> value = read.get();
        EXPECT_EQ(value.has_value(), c.readable) << c.name;
        if (value) EXPECT_EQ(value->string("k"), std::string("v")) << c.name;
    }
    try {
        (void)Value::readFile(dir / "pipe.plist");
        ADD_FAILURE() << "a pipe was read";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(EINVAL)) << e.what();
        EXPECT_EQ(e.userInfo().at(user_info_key::filePath), dir / "pipe.plist");
    }
}
