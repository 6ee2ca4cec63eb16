// A view on show while the appearance switches looks exactly as the same view
// made fresh in the new appearance: every catalogued screen, made in one
// appearance, switched to the other as the window's button does, and drawn
// pixel for pixel against a fresh one. Only what changes with time may
// differ: a text that reads otherwise now (a running job's elapsed time) and
// a spinning indicator; the places of those are left out of the comparison,
// nothing else.
#include "tests/ui/UiTest.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ScreenRendering.hpp"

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
    return {};
}

bool switchCheckShown(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w; p && p != top; p = p->parentWidget())
        if (p->isHidden()) return false;
    return true;
}

// The places of the two trees that may legitimately differ. The trees are
// made by the same code, so their widgets pair up in order; a tree that
// differs in shape leaves nothing out.
QRegion switchCheckMomentaryPlaces(QWidget* switched, QWidget* fresh) {
    QRegion places;
    const auto a = switched->findChildren<QWidget*>();
    const auto b = fresh->findChildren<QWidget*>();
    if (a.size() != b.size()) return places;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i]->metaObject() != b[i]->metaObject()) return QRegion();
        if (!switchCheckShown(a[i], switched) && !switchCheckShown(b[i], fresh)) continue;
        // A busy bar runs its own animation, as a spinner does.
        const auto* bar = qobject_cast<const QProgressBar*>(a[i]);
        const bool turning =
            dynamic_cast<const ActivityIndicator*>(a[i]) != nullptr || (bar && bar->minimum() == 0 && bar->maximum() == 0);
        if (!turning && switchCheckMomentaryText(a[i]) == switchCheckMomentaryText(b[i])) continue;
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
// may deliver only after the layouts have settled.
QWidget* switchCheckShowActive(const ScreenEntry& entry) {
    QWidget* widget = screen_rendering::show(entry);
    widget->activateWindow();
    (void)QTest::qWaitForWindowActive(widget->window(), 5000);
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
    int compared = 0;
    for (const auto& entry : ScreenCatalog::shared().entries()) {
        // A real run's screens go on from one to the next and cannot be made twice.
        if (entry.fromRealRun || !entry.differsByAppearance) continue;
        std::vector<std::string> problems;
        for (const Appearance made : {Appearance::light, Appearance::dark}) {
            const Appearance then = made == Appearance::dark ? Appearance::light : Appearance::dark;
            const std::string what = entry.name + " made " + appearanceSwitchName(made) + ", switched to " +
                                     appearanceSwitchName(then);
            AppAppearance::apply(test::uiApplication(), made);
            std::unique_ptr<QWidget> switched(switchCheckShowActive(entry));
            switchAppearanceAsTheButtonDoes(then);
            // Taken before the fresh one is shown, which would take the focus and the active window.
            const QImage after = switched->grab().toImage().convertToFormat(QImage::Format_RGB32);
            std::unique_ptr<QWidget> fresh(switchCheckShowActive(entry));
            const QImage expected = fresh->grab().toImage().convertToFormat(QImage::Format_RGB32);
            ++compared;
            if (after.size() != expected.size()) {
                problems.push_back(what + ": drawn at " + std::to_string(after.width()) + "x" + std::to_string(after.height()) +
                                   ", a fresh one at " + std::to_string(expected.width()) + "x" + std::to_string(expected.height()));
                continue;
            }
            // Every pixel alike: a colour of the other appearance differs by far more than any
            // rounding, and the same code draws both in the same appearance.
            const auto differing =
                switchCheckDifferences(switched.get(), after, expected, switchCheckMomentaryPlaces(switched.get(), fresh.get()));
            for (const auto& [widget, pixels] : differing)
                problems.push_back(what + ": " + std::to_string(pixels.first) + " pixels of " + widget +
                                   " differ from a fresh one, by up to " + std::to_string(pixels.second));
        }
        for (const auto& problem : problems) ADD_FAILURE() << problem;
    }
    EXPECT_GT(compared, 0);
}
