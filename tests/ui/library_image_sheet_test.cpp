// The disk image creation sheet is as tall as its content in each of its
// states: its title row at the top margin, its buttons at the bottom one,
// no gap left above or below the title when a folder, the advice for an
// APFS drive or the refusal of a size changes what it shows, also when it is
// shown again apart from its window.
#include "tests/ui/UiTest.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class LibraryImageSheet : public UiTest {};

}  // namespace

TEST_F(LibraryImageSheet, EachStateIsAsTallAsItsContent) {
    AppLibraryImageLocationAdvisory::Probe probe;
    probe.prefersAPFS = [](const std::string& folder) { return folder.rfind("/Volumes/APFS", 0) == 0; };
    probe.isPhysicalExternalVolume = [](const std::string& folder) { return folder.rfind("/Volumes/", 0) == 0; };
    struct Case {
        const char* what;
        std::optional<std::string> folder;
        const char* capacity;  // typed and confirmed when given
    };
    const Case cases[] = {
        {"nothing chosen", std::nullopt, nullptr},
        {"a share chosen", "/Volumes/Shared Card", nullptr},
        {"an APFS drive chosen", "/Volumes/APFS Drive/Library", nullptr},
        {"a size refused", "/Volumes/Shared Card", "70000"},
    };
    for (const char* language : {"en", "zh-Hans"}) {
        setLanguage(language);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(language) + ", " + c.what);
            // Put up over its window as the sidebar's menu puts it up, the
            // folder chosen with its own button.
            QWidget window;
            window.resize(1120, 640);
            window.show();
            auto* opened = new AppLibraryImageCreationSheet(
                probe, [&](QWidget*) { return std::optional<std::optional<std::string>>(c.folder); }, &window);
            std::unique_ptr<AppLibraryImageCreationSheet> owned(opened);
            AppLibraryImageCreationSheet& sheet = *opened;
            sheet.open();
            QApplication::processEvents();
            if (c.folder) sheet.chooseButton()->click();
            if (c.capacity) {
                sheet.capacityField()->setText(QString::fromLatin1(c.capacity));
                sheet.createButton()->click();
                ASSERT_TRUE(sheet.errorLabel()->isVisibleTo(&sheet));
            }
            // And shown again apart from its window, as its pictures are drawn.
            window.hide();
            sheet.setParent(nullptr, sheet.windowFlags());
            sheet.show();
            QApplication::processEvents();
            EXPECT_EQ(sheet.height(), sheet.layout()->totalHeightForWidth(sheet.width())) << "what its content needs";
            int titleRow = sheet.height();
            for (auto* label : sheet.findChildren<QLabel*>())
                if (label->isVisible()) titleRow = std::min(titleRow, label->mapTo(&sheet, QPoint()).y());
            EXPECT_EQ(titleRow, 24) << "the title row at the top margin";
            const QWidget* create = sheet.createButton();
            EXPECT_EQ(sheet.height() - (create->mapTo(&sheet, QPoint()).y() + create->height()), 24);
        }
    }
}
