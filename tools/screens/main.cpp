// Renders every view of the catalog offscreen, in English and Chinese, light
// and dark where they differ, into PNG files named
// <screen>-<language>[-light|-dark].png.
//
//   moorwick-screens <output folder> [screen name...]
//   moorwick-screens --list
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ScreenRendering.hpp"

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace moorwick;

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("MOORWICK_RESOURCES_DIR")) ::setenv("MOORWICK_RESOURCES_DIR", MOORWICK_BUILD_RESOURCES, 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    QApplication app(argc, argv);
    auto& catalog = ScreenCatalog::shared();
    if (args.size() == 1 && args[0] == "--list") {
        for (const auto& e : catalog.entries()) std::printf("%s\n", e.name.c_str());
        return 0;
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: moorwick-screens <output folder> [screen...] | --list\n");
        return 2;
    }
    const QString out = QString::fromStdString(args[0]);
    QDir().mkpath(out);
    std::set<std::string> only(args.begin() + 1, args.end());

    const QString prefs = QDir::temp().filePath(QStringLiteral("moorwick-screens-%1.plist").arg(QCoreApplication::applicationPid()));
    UserDefaults defaults(prefs.toStdString());
    LanguageManager languages(defaults);
    LanguageManager::setSharedOverride(&languages);

    int written = 0, clipped = 0;
    for (const char* language : {"en", "zh-Hans"}) {
        languages.setLanguage(language);
        for (const auto& entry : catalog.entries()) {
            if (!only.empty() && !only.count(entry.name)) continue;
            std::vector<Appearance> appearances{Appearance::light};
            if (entry.differsByAppearance) appearances.push_back(Appearance::dark);
            for (Appearance appearance : appearances) {
                AppAppearance::apply(app, appearance);
                QWidget* widget = screen_rendering::show(entry);
                for (const auto& problem : screen_rendering::clippedTexts(widget)) {
                    std::fprintf(stderr, "%s (%s): %s\n", entry.name.c_str(), language, problem.c_str());
                    ++clipped;
                }
                QString file = QString::fromStdString(entry.name) + QLatin1Char('-') + QLatin1String(language);
                if (entry.differsByAppearance) file += appearance == Appearance::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
                if (!screen_rendering::capture(widget).save(QDir(out).filePath(file + QStringLiteral(".png")), "PNG", 9)) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                    return 1;
                }
                ++written;
                widget->close();
                delete widget;
            }
        }
    }
    LanguageManager::setSharedOverride(nullptr);
    QFile::remove(prefs);
    std::printf("%d pictures written to %s%s\n", written, qPrintable(out), clipped ? ", with clipped texts (see above)" : "");
    return clipped ? 1 : 0;
}
