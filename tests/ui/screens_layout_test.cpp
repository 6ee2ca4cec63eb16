// Every catalogued view lays out without cutting a text off, in Chinese,
// English and Arabic (right to left), light and dark.
#include "tests/ui/UiTest.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ScreenRendering.hpp"

#include <QLabel>
#include <QWidget>

using namespace moorwick;

namespace {
class ScreensLayoutTest : public test::UiTest {};
}  // namespace

TEST_F(ScreensLayoutTest, EveryViewFitsItsTextsInEveryLanguage) {
    ASSERT_FALSE(ScreenCatalog::shared().entries().empty());
    for (const char* language : {"zh-Hans", "en", "ar"}) {
        setLanguage(language);
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            AppAppearance::apply(test::uiApplication(), appearance);
            for (const auto& entry : ScreenCatalog::shared().entries()) {
                std::unique_ptr<QWidget> widget(screen_rendering::show(entry));
                EXPECT_EQ(widget->layoutDirection(), std::string(language) == "ar" ? Qt::RightToLeft : Qt::LeftToRight)
                    << entry.name;
                for (const auto& problem : screen_rendering::clippedTexts(widget.get()))
                    ADD_FAILURE() << entry.name << " in " << language << ": " << problem;
                EXPECT_FALSE(screen_rendering::capture(widget.get()).isNull()) << entry.name;
            }
        }
    }
}

TEST_F(ScreensLayoutTest, TheCheckFindsTextsThatDoNotFit) {
    QWidget window;
    window.resize(200, 100);
    auto* narrow = new QLabel(QStringLiteral("一段放不下的很长很长的文字"), &window);
    narrow->setGeometry(0, 0, 30, 20);
    auto* wrapped = new QLabel(QStringLiteral("一段放不下的很长很长的文字，换行以后也放不下"), &window);
    wrapped->setWordWrap(true);
    wrapped->setGeometry(0, 30, 60, 16);
    auto* elided = new QLabel(QStringLiteral("/a/very/long/path/shortened/in/the/middle"), &window);
    elided->setProperty("elidesText", true);
    elided->setGeometry(0, 60, 30, 20);
    window.show();
    EXPECT_EQ(screen_rendering::clippedTexts(&window).size(), 2u);
}
