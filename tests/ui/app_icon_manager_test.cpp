// The program's icon looks: the stored choice and its fallbacks, what is
// applied to the running program, and the picker that makes the choice.
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/branding/AppIconManager.hpp"
#include "ui/branding/AppIconPickerView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// One flat colour for each source of an icon lets a comparison of whole images tell which source
// was used: blue for the azure file, white for the frost file, green for the provider's own icon.
// QImage's equality also looks at size and format, so those are fixed here.
QImage filled(QColor color) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

class AppIconManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        moorwick::test::uiApplication();
        // Creates Resources and AppIcons in one go. QImage::save makes no folders and reports
        // failure only through its return value, so the folders have to exist before the images
        // are written.
        std::filesystem::create_directories(dir / "Resources/AppIcons");
        // The azure look in the folder of looks, the frost look beside it, no classic look.
        filled(Qt::blue).save(QString::fromStdString(dir / "Resources/AppIcons/app_icon_azure.png"));
        filled(Qt::white).save(QString::fromStdString(dir / "Resources/app_icon_frost.png"));
        defaults = std::make_unique<UserDefaults>(dir / "defaults.plist");
    }

    // The options hold a raw pointer to defaults and a callback that captures the fixture, so the
    // manager must not outlive the test that made it.
    std::unique_ptr<AppIconManager> make() {
        AppIconManager::Options options;
        options.defaults = defaults.get();
        options.resourcesPath = dir / "Resources";
        // Lets select reach applyImage; the manager further down that leaves this unset stores its
        // choice but applies nothing.
        options.appliesInTests = true;
        options.defaultIconProvider = [] { return filled(Qt::green); };
        // Records instead of changing a real icon. An empty optional stands for the bundle's own
        // icon, and the latest call is at the back.
        options.applyImage = [this](const std::optional<QImage>& image) { applied.push_back(image); };
        return std::make_unique<AppIconManager>(std::move(options));
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlives the defaults
    // kept in it.
    TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::vector<std::optional<QImage>> applied;
};

}  // namespace

TEST_F(AppIconManagerTest, UnknownStoredTextsMeanTheOwnIconAndStayUntilTheNextChoice) {
    for (const std::string stored : {"Azure", ""}) {
        // Stored before the manager exists, as a text left by an earlier run would be. "Azure"
        // differs from the known "azure" in its capital alone, so matching must be exact.
        defaults->set(AppIconManager::choiceKey, stored);
        auto manager = make();
        EXPECT_EQ(manager->selectedChoice(), AppIconChoice::liquidGlass) << stored;
        EXPECT_EQ(manager->currentIconImage(), filled(Qt::green));
        manager->applyStoredIconIfNeeded();
        ASSERT_FALSE(applied.empty());
        EXPECT_FALSE(applied.back().has_value()) << "the bundle's own icon";
        EXPECT_EQ(defaults->string(AppIconManager::choiceKey), stored);
    }
}

TEST_F(AppIconManagerTest, ChoicesAreStoredAppliedAndFallBackToTheOwnIcon) {
    auto manager = make();
    manager->select(AppIconChoice::azure);
    EXPECT_EQ(defaults->string(AppIconManager::choiceKey), "azure");
    EXPECT_EQ(manager->currentIconImage(), filled(Qt::blue));
    ASSERT_TRUE(applied.back().has_value());
    EXPECT_EQ(*applied.back(), filled(Qt::blue));

    manager->select(AppIconChoice::frost);
    EXPECT_EQ(*applied.back(), filled(Qt::white)) << "a look directly in the resources folder is found too";
    manager->select(AppIconChoice::liquidGlass);
    EXPECT_FALSE(applied.back().has_value()) << "back to the bundle's own icon";

    // A missing look shows and applies the program's own icon, set explicitly.
    manager->select(AppIconChoice::classic);
    EXPECT_EQ(manager->previewImage(AppIconChoice::classic), filled(Qt::green));
    // Green is on show for liquidGlass too, but that look applies an empty optional, while a look
    // without a file applies an actual image.
    ASSERT_TRUE(applied.back().has_value());
    EXPECT_EQ(*applied.back(), filled(Qt::green));
    // The count is compared because a second green image at the back would look just like the
    // first.
    const size_t before = applied.size();
    manager->select(AppIconChoice::classic);
    EXPECT_EQ(applied.size(), before + 1) << "choosing the same look applies it again";

    // Without the right to change the running program, the choice is still kept.
    AppIconManager::Options quiet;
    quiet.defaults = defaults.get();
    quiet.resourcesPath = dir / "Resources";
    quiet.applyImage = [this](const std::optional<QImage>& image) { applied.push_back(image); };
    AppIconManager hosted(std::move(quiet));
    const size_t count = applied.size();
    hosted.select(AppIconChoice::azure);
    EXPECT_EQ(applied.size(), count);
    // The last text stored was "classic", so "azure" here can only come from the hosted manager.
    EXPECT_EQ(defaults->string(AppIconManager::choiceKey), "azure");
}

TEST_F(AppIconManagerTest, ThePickerChoosesMarksTheChoiceAndKeepsTheLatestHover) {
    auto manager = make();
    AppIconPickerView picker(manager.get(), true);
    picker.resize(520, 200);
    picker.show();
    EXPECT_TRUE(picker.button(AppIconChoice::liquidGlass)->isSelected());
    QTest::mouseClick(picker.button(AppIconChoice::frost), Qt::LeftButton);
    EXPECT_EQ(manager->selectedChoice(), AppIconChoice::frost);
    EXPECT_TRUE(picker.button(AppIconChoice::frost)->isSelected());
    EXPECT_FALSE(picker.button(AppIconChoice::liquidGlass)->isSelected());
    ASSERT_NE(picker.footnote(), nullptr);

    // The next preview's entry reported before the previous one's exit.
    picker.pointerEntered(AppIconChoice::azure);
    picker.pointerEntered(AppIconChoice::frost);
    // An exit counts only for the look that is hovered now. Frost has already replaced azure, so
    // azure's late exit is ignored; clearing on it would lose the hover under the pointer.
    picker.pointerLeft(AppIconChoice::azure);
    EXPECT_EQ(picker.hoveredChoice(), AppIconChoice::frost);
    picker.pointerLeft(AppIconChoice::frost);
    EXPECT_FALSE(picker.hoveredChoice().has_value());

    AppIconPickerView bare(manager.get(), false);
    EXPECT_EQ(bare.footnote(), nullptr);
    MoorwickBrandIconView brand(manager.get());
    // The view was made while frost was chosen, so it has to update itself rather than keep its
    // first image.
    manager->select(AppIconChoice::azure);
    EXPECT_EQ(brand.image(), filled(Qt::blue)) << "the brand icon follows the choice";
}
