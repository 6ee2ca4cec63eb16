// What the library image controls, their creation sheet and the eject
// control offer and say, computed without widgets from the states the
// controllers publish; and how the sheet draws its documentation line.
#include "tests/ui/UiTest.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"
#include "ui/sidebar/AppLibraryImageMenu.hpp"
#include "ui/sidebar/DiskEjectionMenu.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;
using Menu = AppLibraryImageMenu;

namespace {

// A divider is written as a dash whatever title it carries, so one comparison of strings checks
// both the order of the entries and where the divider falls.
std::vector<std::string> titles(const std::vector<Menu::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.kind == Menu::Entry::Kind::divider ? "—" : e.title);
    return out;
}

class LibraryImageMenus : public UiTest {};

}  // namespace

TEST_F(LibraryImageMenus, TheControlsOfferLocationEntriesOnlyWithAHostThatChoosesFoldersAndRemountOnlyWithARecord) {
    setLanguage("zh-Hans");
    // The inputs are filled by position, so the order of the five flags in Menu::Inputs matters to
    // each row below. The rows go from no flag set to all set.
    struct Case {
        Menu::Inputs in;
        Menu::Label label;
        std::vector<std::string> entries;
    } cases[] = {
        {{false, false, false, false, false}, Menu::Label::text,
         {"磁盘映像（仅 NAS / 非 APFS 外置盘需要）", "创建 APFS 映像", "打开已有映像…"}},
        {{false, false, true, true, false}, Menu::Label::ellipsis,
         {"选择文件夹", "—", "磁盘映像（仅 NAS / 非 APFS 外置盘需要）", "创建 APFS 映像", "打开已有映像…", "重新挂载映像"}},
        {{true, true, true, true, true}, Menu::Label::progress,
         {"更换位置", "—", "磁盘映像（仅 NAS / 非 APFS 外置盘需要）", "创建 APFS 映像", "打开已有映像…", "重新挂载映像"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Menu::label(c.in), c.label);
        // The last row is busy and still lists all its entries: being busy disables the control
        // but does not shorten its menu.
        EXPECT_EQ(titles(Menu::entries(c.in)), c.entries);
        EXPECT_EQ(Menu::enabled(c.in), !c.in.busy);
    }
    // Only the last two flags are set, and the label is the place title that the last row above
    // begins with. With no flag set it names the disk image instead.
    EXPECT_EQ(Menu::accessibilityLabel({false, false, false, true, true}), "更换位置");
    EXPECT_EQ(Menu::accessibilityLabel({}), "磁盘映像");
}

TEST_F(LibraryImageMenus, TheSheetReadsTheCapacityAsTypedAndRefusesAnInvalidNameWithOneMessage) {
    // The whole text must be a decimal number with an optional sign; spaces, exponents and
    // trailing characters are not skipped. Text that does not parse, or exceeds 64 bits as the
    // twenty nines do, gives 0, which lies below the smallest allowed capacity and so is refused
    // by the same range check as a typed 0.
    struct Capacity {
        const char* text;
        int64_t value;
    } capacities[] = {{"256", 256}, {"+12", 12}, {"-3", -3}, {" 12", 0}, {"12 ", 0}, {"1e3", 0},
                      {"99999999999999999999", 0}, {"+", 0}, {"", 0}};
    for (const auto& c : capacities)
        EXPECT_EQ(AppLibraryImageCreationModel::parseCapacity(c.text), c.value) << '"' << c.text << '"';

    setLanguage("zh-Hans");
    AppLibraryImageCreationModel model({});
    EXPECT_FALSE(model.canCreate()) << "no folder chosen yet";
    model.chooseDirectory(std::string("/Volumes/NAS/Library"));
    // Name and capacity are untouched here, so their initial values are enough and the folder was
    // all that was missing.
    ASSERT_TRUE(model.canCreate());
    const std::string message = "请输入有效的磁盘名称和 1–65536 GiB 的最大容量。";
    // The rows sit on both sides of each limit: 1 and 65536 pass while 0 and 65537 fail, and a
    // name of 100 letters passes while 101 fail. "8 GiB" fails because it parses to 0, and "-8"
    // because it parses to a number below 1.
    struct Input {
        std::string name, capacity;
        bool valid;
    } inputs[] = {{"Apps", "1", true},      {"Apps", "65536", true}, {"Apps", "0", false},  {"Apps", "65537", false},
                  {"Apps ", "8", false},    {".", "8", false},      {"..", "8", false},    {"A/B", "8", false},
                  {"A:B", "8", false},      {std::string(101, 'a'), "8", false},           {std::string(100, 'a'), "8", true},
                  {"Apps", "-8", false},    {"Apps", "8 GiB", false}};
    for (const auto& i : inputs) {
        // A new model for each row, so that a message left by a refused row cannot be taken for
        // the next row's.
        AppLibraryImageCreationModel sheet({});
        sheet.chooseDirectory(std::string("/Volumes/NAS/Library"));
        sheet.name = i.name;
        sheet.capacity = i.capacity;
        // Returns the creation when the input is valid, and otherwise nothing while setting the
        // message; the two checks below require exactly one of them.
        const auto creation = sheet.confirm();
        EXPECT_EQ(creation.has_value(), i.valid) << i.name << " " << i.capacity;
        EXPECT_EQ(sheet.errorMessage().has_value(), !i.valid) << i.name << " " << i.capacity;
        if (!i.valid) {
            EXPECT_EQ(*sheet.errorMessage(), message);
        } else {
            // The name must come back exactly as typed and the capacity as a number, with the
            // folder unchanged.
            EXPECT_EQ(*creation, (AppLibraryImageCreationModel::Creation{
                                     "/Volumes/NAS/Library", i.name,
                                     AppLibraryImageCreationModel::parseCapacity(i.capacity)}));
        }
    }
    // An empty name already blocks the creation before confirm is called, whereas the invalid
    // names above are refused by confirm.
    model.name.clear();
    EXPECT_FALSE(model.canCreate()) << "an empty name as typed";
}

TEST_F(LibraryImageMenus, AFolderOnAnExternalAPFSDriveIsOfferedDirectlyAndTheSecondQuestionWaitsForTheFirst) {
    // Counts calls of the second question, so the test can tell that it was not asked, and not
    // merely that its answer was ignored.
    int asked = 0;
    AppLibraryImageLocationAdvisory::Probe probe;
    // The exact "/Users/tester" is the case that answers yes here and no to the next question,
    // because it does not begin with "/Volumes/".
    probe.prefersAPFS = [](const std::string& folder) { return folder.rfind("/Volumes/APFS", 0) == 0 || folder == "/Users/tester"; };
    probe.isPhysicalExternalVolume = [&](const std::string& folder) {
        ++asked;
        return folder.rfind("/Volumes/", 0) == 0;
    };
    AppLibraryImageCreationModel model(probe);
    model.chooseDirectory(std::string("/Volumes/ExFAT/Library"));
    EXPECT_FALSE(model.recommendsDirectDirectory());
    EXPECT_EQ(asked, 0) << "not asked after a no to APFS";
    model.chooseDirectory(std::string("/Volumes/APFS Drive/Library"));
    EXPECT_TRUE(model.recommendsDirectDirectory());
    model.chooseDirectory(std::string("/Users/tester"));
    EXPECT_FALSE(model.recommendsDirectDirectory()) << "APFS, but not an external drive";
    // An empty choice takes the folder back, so neither a directory nor advice about one may
    // remain.
    model.chooseDirectory(std::nullopt);
    EXPECT_FALSE(model.recommendsDirectDirectory());
    EXPECT_FALSE(model.directory());

    // The live probe: the root volume and a missing folder prefer nothing.
    const auto live = AppLibraryImageLocationAdvisory::Probe::live();
    EXPECT_FALSE(live.prefersAPFS("/Users"));
    EXPECT_FALSE(live.prefersAPFS("/Volumes/No Such Drive"));
}

namespace {

// The pauses differ only in id, connection and volume UUID; connection "c1" gives "V-c1". They
// share the mount path /Volumes/Backup, under which the last target of the menu test lies.
DiskEjectionPauseStore::Pause pause(const std::string& id, const std::string& connection) {
    DiskEjectionPauseStore::Pause p;
    p.id = id;
    p.displayName = "Backup Drive";
    p.connectionID = connection;
    p.volumeUUIDs = {"V-" + connection};
    p.mountPaths = {"/Volumes/Backup"};
    return p;
}

// Writes the kind before each title, so that a plain text and an action with the same words are
// told apart.
std::vector<std::string> lines(const std::vector<DiskEjectionMenu::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        switch (e.kind) {
            case DiskEjectionMenu::Entry::Kind::text: out.push_back("text " + e.title); break;
            case DiskEjectionMenu::Entry::Kind::eject: out.push_back("eject " + e.title); break;
            case DiskEjectionMenu::Entry::Kind::divider: out.push_back("—"); break;
            case DiskEjectionMenu::Entry::Kind::header: out.push_back("section " + e.title); break;
            // A retry is written with the id of its pause instead of its title, to show which
            // drive it would act on. The id is dereferenced unchecked, so a retry entry must carry
            // one.
            case DiskEjectionMenu::Entry::Kind::retry: out.push_back("retry " + *e.pauseID); break;
        }
    }
    return out;
}

}  // namespace

TEST_F(LibraryImageMenus, TheEjectMenuFollowsTheTargetTheImageAndThePausedDrives) {
    setLanguage("zh-Hans");
    auto image = LibraryImageRecord::forImage("/Volumes/NAS/Apps.sparsebundle");
    // The library is a folder inside the mounted volume, not its root, so the tests can tell the
    // volume's name "Apps" from the folder's name "Library".
    image.libraryPath = "/Volumes/Apps/Library";
    image.volumeUUID = "5b2c9a1e-0f4d-4c8b-9e1a-3d6f7a8b9c0d";
    DiskEjectionController controller;

    // The target is the image's library: the image is unmounted, never the drive.
    DiskEjectionMenu::Inputs inImage{std::string("/Volumes/Apps/Library"), image, false};
    // For the library folder itself the title is "Apps" and not the last path component; a folder
    // below it, as further down, goes by its own name.
    EXPECT_EQ(DiskEjectionMenu::targetTitle("/Volumes/Apps/Library", image), "Apps");
    EXPECT_EQ(DiskEjectionMenu::actionTitle(inImage), "卸载映像");
    EXPECT_EQ(DiskEjectionMenu::tooltip(inImage, controller), "卸载映像并暂停自动挂载，选择“重新挂载映像”可恢复。");
    EXPECT_EQ(DiskEjectionMenu::symbol(inImage, controller), "eject");
    EXPECT_EQ(lines(DiskEjectionMenu::entries(inImage, controller)), std::vector<std::string>{"eject 卸载映像"});
    // Below the library: the section names the folder itself, the control still acts on the image.
    DiskEjectionMenu::Inputs below{std::string("/Volumes/Apps/Library/Games"), image, false};
    EXPECT_EQ(DiskEjectionMenu::targetTitle("/Volumes/Apps/Library/Games", image), "Games");
    EXPECT_EQ(DiskEjectionMenu::actionTitle(below), "卸载映像");

    // The state is published by hand, so the menu can be checked in the middle of an ejection
    // without one running.
    DiskEjectionController::State unmounting;
    unmounting.isRequestingEjection = true;
    unmounting.isWorking = true;
    // The pause gives the volume's UUID in capitals and the record in small letters, and it must
    // still count as the pause of this image.
    unmounting.imagePauses = {{image.imagePath, {"5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D"}, {}}};
    controller.publish(unmounting);
    EXPECT_EQ(lines(DiskEjectionMenu::entries(inImage, controller)),
              (std::vector<std::string>{"text 正在卸载「Apps」", "text 已暂停自动处理", "eject 卸载映像"}));
    EXPECT_EQ(DiskEjectionMenu::symbol(inImage, controller), "pause.circle");
    EXPECT_FALSE(DiskEjectionMenu::enabled(inImage, controller)) << "an ejection runs";

    // A plain drive with a paused drive beside it.
    DiskEjectionMenu::Inputs drive{std::string("/Volumes/Other/Library"), image, false};
    DiskEjectionController::State paused;
    // One pause for each connection state the menu tells apart. "c3" is left out of the map below
    // on purpose: a connection without a state is the unknown case.
    paused.pauses = {pause("P-ONLINE", "c1"), pause("P-GONE", "c2"), pause("P-UNKNOWN", "c3"), pause("P-BARE", "c4")};
    paused.connectionStates = {{"c1", PhysicalDiskState::online},
                               {"c2", PhysicalDiskState::offline},
                               {"c4", PhysicalDiskState::unmounted}};
    controller.publish(paused);
    // The target lies outside the image's library, so the action turns to the drive although an
    // image is recorded.
    EXPECT_EQ(DiskEjectionMenu::actionTitle(drive), "弹出外置硬盘");
    // The sections follow the order of the pauses. Only the drive that is still online gets a
    // retry; the offline, unknown and unmounted ones get their text alone.
    EXPECT_EQ(lines(DiskEjectionMenu::entries(drive, controller)),
              (std::vector<std::string>{"eject 弹出外置硬盘", "—",
                                        "section Backup Drive", "text 磁盘尚未弹出，自动挂载已暂停。", "retry P-ONLINE",
                                        "section Backup Drive", "text 磁盘已离线，请重新插入设备。",
                                        "section Backup Drive", "text 无法确认磁盘是否已离线，自动挂载仍已暂停。",
                                        "section Backup Drive", "text 所有卷已卸载，设备仍连接。请拔下设备后重新插入。"}));
    EXPECT_EQ(DiskEjectionMenu::tooltip(drive, controller), "此磁盘的自动挂载已暂停。请重新插入设备以恢复自动挂载。");

    // The target on the paused drive itself: no first eject, and no divider before the pauses.
    DiskEjectionMenu::Inputs onPaused{std::string("/Volumes/Backup/Apps"), std::nullopt, true};
    // Only the pauses are replaced. The connection states set above stay, so "c1" is still online
    // and keeps its retry.
    paused.pauses = {pause("P-ONLINE", "c1")};
    paused.isRequestingEjection = true;
    controller.publish(paused);
    // The target /Volumes/Backup/Apps lies under the pause's mount path. That leaves no eject
    // entry in front, so the request's text is followed directly by the section.
    EXPECT_EQ(lines(DiskEjectionMenu::entries(onPaused, controller)),
              (std::vector<std::string>{"text 正在请求弹出，自动挂载已暂停。", "section Backup Drive",
                                        "text 磁盘尚未弹出，自动挂载已暂停。", "retry P-ONLINE"}));
    EXPECT_FALSE(DiskEjectionMenu::enabled(onPaused, controller)) << "the application is busy";
}

// The sheet's "See the documentation for details" was drawn in the text's
// black: it is drawn in the link colour, as the other sheets draw theirs.
TEST_F(LibraryImageMenus, TheSheetsDocumentationLineReadsAsALink) {
    setLanguage("en");
    AppLibraryImageCreationSheet sheet({}, {});
    sheet.show();
    // Lets Qt handle the pending layout and paint events, so that the button has its final size
    // before it is drawn into an image.
    QApplication::processEvents();
    // Found by its object name, so renaming it in the sheet makes this lookup return null and
    // stops the test at the next line.
    auto* link = sheet.findChild<QPushButton*>(QStringLiteral("documentationLink"));
    ASSERT_TRUE(link);
    const QImage image = link->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Resolved for the light appearance, so the comparison holds only while the sheet is drawn in
    // that one.
    const QColor ink = SystemColors::link().resolve(Appearance::light);
    int inLinkColour = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Smoothed glyph edges blend the ink with the background, so near matches count: a
            // pixel off by 19 in each channel sums to 57 and is taken, one off by 20 in each sums
            // to 60 and is not.
            if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) < 60)
                ++inLinkColour;
        }
    // Asks for more than 20 pixels so that a few stray ones cannot pass for a title.
    EXPECT_GT(inLinkColour, 20) << "no stroke of the title is in the link colour";
}

// The place line was shortened to the width its box had before the sheet was
// laid out ("Nicht …ewählt" in a box with room for far more): it is shortened
// only to the width the box has.
TEST_F(LibraryImageMenus, TheSheetsPlaceIsShortenedOnlyToTheRoomItsBoxHas) {
    setLanguage("en");
    AppLibraryImageCreationSheet sheet({}, {});
    const std::string folder = "/Volumes/Moorwick External/Images";
    sheet.chooseDirectory(folder);  // before it is first shown, as its own "Not Selected" is
    sheet.show();
    QApplication::processEvents();
    QLabel* place = sheet.locationLabel();
    // A precondition of the check below: in a box narrower than the path, shortening would be
    // right and comparing with the whole text would prove nothing.
    ASSERT_GT(place->width(), place->fontMetrics().horizontalAdvance(QString::fromStdString(folder)))
        << "the box has no room for the whole path here";
    // Compares the text the label holds, so an ellipsis anywhere in the path would fail it.
    EXPECT_EQ(place->text().toStdString(), folder);
}
