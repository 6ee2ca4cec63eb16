// A view on show while the appearance switches looks exactly as the same view
// made fresh in the new appearance: every catalogued screen, made in one
// appearance, switched to the other as the window's button does, and drawn
// pixel for pixel against a fresh one. Only what changes with time may
// differ: a text that reads otherwise now (a running job's elapsed time) and
// a spinning indicator; the places of those are left out of the comparison,
// nothing else.
#include "tests/ui/UiTest.hpp"
#include "tools/screens/ProgramWindow.hpp"
#include "tools/screens/WorldBench.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ScreenRendering.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegion>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace moorwick;

namespace {

class ScreensAppearanceSwitchTest : public test::UiTest {};

const char* appearanceSwitchName(Appearance appearance) { return appearance == Appearance::dark ? "dark" : "light"; }

// What a widget shows that may change from one moment to the next.
QString switchCheckMomentaryText(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text();
    if (auto* bar = qobject_cast<const QProgressBar*>(w)) return QString::number(bar->value());
    // A disk's reading: the world's own writes (a list's cache) move it between two windows.
    if (auto* bar = dynamic_cast<const CapacityBar*>(w)) return QString::number(bar->fraction(), 'g', 17);
    return {};
}

bool switchCheckShown(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w; p && p != top; p = p->parentWidget())
        if (p->isHidden()) return false;
    return true;
}

// A screen's image with what its widgets showed at that moment: a running
// job's elapsed time may read otherwise a moment later.
struct SwitchCheckShot {
    QImage image;
    std::vector<QString> texts;  // of the widgets, in the order findChildren gives them
    std::string focus;           // the widget holding the keyboard focus
};

SwitchCheckShot switchCheckShot(QWidget* top) {
    SwitchCheckShot shot;
    shot.image = top->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (const QWidget* w : top->findChildren<QWidget*>()) shot.texts.push_back(switchCheckMomentaryText(w));
    const QWidget* focused = QApplication::focusWidget();
    shot.focus = !focused ? "none"
                 : focused->objectName().isEmpty() ? focused->metaObject()->className()
                                                    : focused->objectName().toStdString();
    return shot;
}

// The places of the two trees that may legitimately differ. The trees are
// made by the same code, so their widgets pair up in order; a tree that
// differs in shape leaves nothing out.
QRegion switchCheckMomentaryPlaces(QWidget* switched, const SwitchCheckShot& after, QWidget* fresh,
                                   const SwitchCheckShot& expected) {
    QRegion places;
    const auto a = switched->findChildren<QWidget*>();
    const auto b = fresh->findChildren<QWidget*>();
    if (a.size() != b.size() || after.texts.size() != size_t(a.size()) || expected.texts.size() != size_t(b.size()))
        return places;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i]->metaObject() != b[i]->metaObject()) return QRegion();
        if (!switchCheckShown(a[i], switched) && !switchCheckShown(b[i], fresh)) continue;
        // A busy bar runs its own animation, as a spinner does.
        const auto* bar = qobject_cast<const QProgressBar*>(a[i]);
        const bool turning =
            dynamic_cast<const ActivityIndicator*>(a[i]) != nullptr || (bar && bar->minimum() == 0 && bar->maximum() == 0);
        if (!turning && after.texts[size_t(i)] == expected.texts[size_t(i)]) continue;
        places += QRect(a[i]->mapTo(switched, QPoint(0, 0)), a[i]->size());
        places += QRect(b[i]->mapTo(fresh, QPoint(0, 0)), b[i]->size());
    }
    return places;
}

// The widget deepest under a point, named for the report.
std::string switchCheckWidgetAt(QWidget* top, QPoint point) {
    QWidget* w = top->childAt(point);
    if (!w) return top->metaObject()->className();
    std::string path;
    for (QWidget* p = w; p && p != top; p = p->parentWidget()) {
        const QString name = p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName();
        path = name.toStdString() + (path.empty() ? "" : " > " + path);
    }
    return path;
}

// A screen shown and given the keyboard, as a window the user brings up is:
// the focus ring is drawn once the window is active, which a loaded machine
// may deliver only after the layouts have settled. A platform that activates
// a window as it appears may also do so before the screen's content came (a
// readiness check's cards come from a model working in the background), and
// leave the focus on a control that went since, or on another one; the
// window is therefore activated again on the settled screen, where the focus
// goes to the first control of its tab chain whenever the screen is made.
QWidget* switchCheckShowActive(const ScreenEntry& entry) {
    QWidget* widget = screen_rendering::show(entry);
    QWidget* window = widget->window();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window, int(test::eventuallyLimit.count() * 1000)))
        << entry.name << ": the window never became active";
    screen_rendering::settleLayouts();
    if (QWidget* focused = window->focusWidget()) focused->clearFocus();
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(window);
    screen_rendering::settleLayouts();
    return widget;
}

void switchAppearanceAsTheButtonDoes(Appearance appearance) {
    AppAppearance::apply(test::uiApplication(), appearance);
    screen_rendering::settleLayouts();
}

// The pixels of `after` that differ from `expected` outside `momentary`,
// counted by the widget of `top` that draws them, with the largest
// difference of a colour channel.
std::map<std::string, std::pair<int, int>> switchCheckDifferences(QWidget* top, const QImage& after, const QImage& expected,
                                                                  const QRegion& momentary) {
    std::map<std::string, std::pair<int, int>> differing;
    const double scale = top->width() > 0 ? double(after.width()) / top->width() : 1.0;
    for (int y = 0; y < after.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(after.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        for (int x = 0; x < after.width(); ++x) {
            if (a[x] == b[x]) continue;
            const QPoint point(int(x / scale), int(y / scale));
            if (momentary.contains(point)) continue;
            const int delta = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                        std::abs(qBlue(a[x]) - qBlue(b[x]))});
            auto& seen = differing[switchCheckWidgetAt(top, point)];
            ++seen.first;
            seen.second = std::max(seen.second, delta);
        }
    }
    return differing;
}

}  // namespace

TEST_F(ScreensAppearanceSwitchTest, EveryViewShownWhileTheAppearanceSwitchesLooksAsIfMadeInTheNewOne) {
    // The program's window over the world, with its pages, as the pictures show it.
    screen_bench::install(screens::worldBench());
    screens::installProgramWindow();
    int compared = 0;
    for (const auto& entry : ScreenCatalog::shared().entries()) {
        // A real run's screens go on from one to the next and cannot be made twice, unless
        // the world they show is at rest.
        if (entry.fromRealRun && !(entry.madeAgainAlike && screen_bench::installed())) continue;
        if (!entry.differsByAppearance) continue;
        std::vector<std::string> problems;
        for (const Appearance made : {Appearance::light, Appearance::dark}) {
            const Appearance then = made == Appearance::dark ? Appearance::light : Appearance::dark;
            const std::string what = entry.name + " made " + appearanceSwitchName(made) + ", switched to " +
                                     appearanceSwitchName(then);
            AppAppearance::apply(test::uiApplication(), made);
            std::unique_ptr<QWidget> switched(switchCheckShowActive(entry));
            switchAppearanceAsTheButtonDoes(then);
            // Taken before the fresh one is shown, which would take the focus and the active window.
            const SwitchCheckShot afterShot = switchCheckShot(switched.get());
            std::unique_ptr<QWidget> fresh(switchCheckShowActive(entry));
            const SwitchCheckShot expectedShot = switchCheckShot(fresh.get());
            const QImage& after = afterShot.image;
            const QImage& expected = expectedShot.image;
            ++compared;
            if (after.size() != expected.size()) {
                problems.push_back(what + ": drawn at " + std::to_string(after.width()) + "x" + std::to_string(after.height()) +
                                   ", a fresh one at " + std::to_string(expected.width()) + "x" + std::to_string(expected.height()));
                continue;
            }
            // Every pixel alike: a colour of the other appearance differs by far more than any
            // rounding, and the same code draws both in the same appearance.
            const auto differing = switchCheckDifferences(
                switched.get(), after, expected,
                switchCheckMomentaryPlaces(switched.get(), afterShot, fresh.get(), expectedShot));
            // Where the focus was tells a ring drawn on one side only from a colour of the wrong appearance.
            const std::string focus = afterShot.focus == expectedShot.focus
                                          ? "the focus on " + afterShot.focus + " in both"
                                          : "the focus on " + afterShot.focus + ", in the fresh one on " + expectedShot.focus;
            for (const auto& [widget, pixels] : differing)
                problems.push_back(what + ": " + std::to_string(pixels.first) + " pixels of " + widget +
                                   " differ from a fresh one, by up to " + std::to_string(pixels.second) + " (" + focus + ")");
        }
        for (const auto& problem : problems) ADD_FAILURE() << problem;
    }
    EXPECT_GT(compared, 0);
}
