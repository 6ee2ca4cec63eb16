// Recognizing a Tauri updater that needs a temporary folder on the
// application's own volume, and the private folder the launcher passes it.
#include "stub-launcher/shared/TauriUpdateSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Mode = TauriUpdateSupport::Mode;

namespace {

// A source path as it would appear among an executable's bytes, from which pluginMode reads the
// plugin's version.
std::string marker(const std::string& version) { return "/tauri-plugin-updater-" + version + "/src/updater.rs"; }

// The executable is written as main whatever info declares, so a case can make the two disagree.
// The parent folder of app must exist already.
void writeApp(const std::string& app, plist::Dictionary info, const std::string& executableBytes) {
    ::mkdir(app.c_str(), 0755);
    ::mkdir((app + "/Contents").c_str(), 0755);
    ::mkdir((app + "/Contents/MacOS").c_str(), 0755);
    test::writeFile(app + "/Contents/Info.plist", plist::Value(std::move(info)).serialize(plist::Format::xml));
    test::writeFile(app + "/Contents/MacOS/main", executableBytes, 0755);
}

// The accepted starting point: each case below changes one key of it, so a rejection can be traced
// to that key.
plist::Dictionary tauriInfo() {
    return {{"CFBundleIdentifier", "com.example.tauri"},
            {"CFBundleExecutable", "main"},
            {"CSResourcesFileMapped", true},
            {"LSRequiresCarbon", true}};
}

}  // namespace

TEST(TauriUpdateSupport, VersionsThatAreNotPlainTripletsSpoilTheWholeFile) {
    // Versions 2.10 to 2.13 need the folder on the same volume, 2.14.0 counts as native, and older
    // ones give no mode. The parts compare as numbers: 2.9.9 is below 2.10.0, although it would
    // sort after it as text. A good marker does not rescue a malformed one beside it, so 2.10.0
    // with 2.11.0-beta gives nothing.
    struct Case {
        std::string bytes;
        std::optional<Mode> mode;
    } cases[] = {
        {marker("2.12.9"), Mode::sameVolumeTemporaryDirectory},
        {marker("2.13.0"), Mode::sameVolumeTemporaryDirectory},
        {marker("2.14.0"), Mode::native},
        {marker("2.9.9"), std::nullopt},
        {marker("1.12.0"), std::nullopt},
        {marker("2.10.0") + marker("2.11.0-beta"), std::nullopt},
        {marker("2.10.0") + marker("2.11"), std::nullopt},
        {marker("2.10.0") + marker("2.11.0.1"), std::nullopt},
        {marker("2.10.0") + marker("2..0"), std::nullopt},
        {marker("2.10.0") + marker("2.12.0"), Mode::sameVolumeTemporaryDirectory},
    };
    for (const auto& c : cases) EXPECT_EQ(TauriUpdateSupport::pluginMode(c.bytes), c.mode) << c.bytes;
}

TEST(TauriUpdateSupport, TheBundleMustDeclareAndContainItsExecutable) {
    test::TempDir dir;
    // The literal is split because a hex escape would otherwise take the E as another digit. The
    // length 4 covers the byte 7f and the three letters.
    const std::string elf = std::string("\x7f" "ELF", 4) + marker("2.11.0");
    struct Case {
        const char* what;
        std::function<void(plist::Dictionary&)> change;
        std::optional<Mode> mode;
    } cases[] = {
        {"a Tauri application", [](plist::Dictionary&) {}, Mode::sameVolumeTemporaryDirectory},
        {"file mapping given as a string", [](plist::Dictionary& i) { i["CSResourcesFileMapped"] = "YES"; }, std::nullopt},
        {"an executable name with a slash", [](plist::Dictionary& i) { i["CFBundleExecutable"] = "MacOS/main"; }, std::nullopt},
        {"an executable named ..", [](plist::Dictionary& i) { i["CFBundleExecutable"] = ".."; }, std::nullopt},
        {"the excluded application",
         [](plist::Dictionary& i) { i["CFBundleIdentifier"] = TauriUpdateSupport::excludedBundleIdentifier; },
         std::nullopt},
    };
    // Numbers the bundles in case order, so App0.app is the unchanged application that the last
    // check uses again.
    int n = 0;
    for (const auto& c : cases) {
        const std::string app = dir / ("App" + std::to_string(n++) + ".app");
        plist::Dictionary info = tauriInfo();
        c.change(info);
        writeApp(app, info, elf);
        EXPECT_EQ(TauriUpdateSupport::mode(app), c.mode) << c.what;
    }
    const std::string escaping = dir / "Escaping.app";
    // Writes a complete bundle first, then swaps its executable for a link, so that the link's
    // target outside the bundle is the only thing wrong.
    writeApp(escaping, tauriInfo(), "");
    ::unlink((escaping + "/Contents/MacOS/main").c_str());
    test::writeFile(dir / "outside", elf, 0755);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (escaping + "/Contents/MacOS/main").c_str()), 0);
    EXPECT_EQ(TauriUpdateSupport::mode(escaping), std::nullopt) << "an executable that resolves outside the bundle";
    EXPECT_FALSE(TauriUpdateSupport::requiresExternalTemporaryDirectory(dir / "App0.app", plist::Value(tauriInfo())))
        << "an application on the temporary folder's volume needs no folder of its own";
}

TEST(TauriUpdateSupport, TheTemporaryFolderIsTheUsersOwnAndNeverRepaired) {
    test::TempDir dir;
    const std::string app = dir / "Tauri.app";
    writeApp(app, tauriInfo(), "");
    // The folder sits beside the application, and thus on its volume, with the user id and the
    // bundle identifier in its name.
    const std::string expected = dir / (".moorwick-tmp-" + std::to_string(::getuid()) + "-com.example.tauri");
    // Must come before the creating call: with false and no folder there yet, nothing is made and
    // nothing is returned.
    EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(app, "com.example.tauri", false), std::nullopt);
    EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(app, "com.example.tauri", true), expected);
    EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(app, "com.example.tauri", true), expected)
        << "an existing valid folder is accepted";
    // The letter a is allowed, so the name of 181 letters fails on length alone. The others fail
    // on an underscore, a space and an empty identifier.
    for (const std::string bad : {std::string(181, 'a'), std::string("com.example_tauri"), std::string("com example"), std::string()})
        EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(app, bad, true), std::nullopt) << bad;
    // Opens the folder to other users, which makes an otherwise valid one unacceptable.
    ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
    EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(app, "com.example.tauri", true), std::nullopt);
    struct stat st {};
    // Reads the mode back to show that the refusal left it at 0755.
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a wrong folder is not repaired";
    ::rmdir(expected.c_str());
    // The link leads to a real folder of the same user, yet it is refused because the path itself
    // must be the folder.
    ASSERT_EQ(::symlink(dir.path().c_str(), expected.c_str()), 0);
    EXPECT_EQ(TauriUpdateSupport::temporaryDirectory(app, "com.example.tauri", true), std::nullopt);
}
