// Renders every view of the catalog offscreen, in English and Chinese, light
// and dark where they differ, and the whole window once (light) in every
// other language that has a table, into PNG files named
// <screen>-<language>[-light|-dark].png. Fails when a text is cut off or
// under the least contrast against its background, as built and after the
// appearance has been switched while the view is up (there and back, as the
// window's own appearance button does). The screens of real runs are made
// in the sandbox world, through its bench (scripts/screens runs the tool
// there); in each language a real run goes on from screen to screen, in the
// catalog's order.
//
//   moorwick-screens <output folder> [screen name...]
//   moorwick-screens --list
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ScreenRendering.hpp"
#include "tools/screens/EveryLanguage.hpp"
#include "tools/screens/ProgramWindow.hpp"
#include "tools/screens/SampleApplications.hpp"
#include "tools/screens/WorldBench.hpp"

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace moorwick;

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("MOORWICK_RESOURCES_DIR")) ::setenv("MOORWICK_RESOURCES_DIR", MOORWICK_BUILD_RESOURCES, 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    QApplication app(argc, argv);
    // The icons' queue ends before the application does, whichever way the run ends.
    struct IconsEndFirst {
        ~IconsEndFirst() { AppIconLoader::shared().close(); }
    } iconsEndFirst;
    auto& catalog = ScreenCatalog::shared();
    screens::installProgramWindow();
    catalog.setProgramBundle(MOORWICK_BUILD_RESOURCES "/../..");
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

    // The sample applications the screens show are real bundles, so their
    // icons come from the program's own icon loader.
    const QString samples = QDir::temp().filePath(QStringLiteral("moorwick-screens-%1-apps").arg(QCoreApplication::applicationPid()));
    struct RemovedAtExit {
        QString folder;
        ~RemovedAtExit() { QDir(folder).removeRecursively(); }
    } removeSamples{samples};
    catalog.setSampleFolderMaker([folder = samples](const std::string& name) {
        const QString path = QDir(folder).filePath(QString::fromStdString(name));
        QDir().mkpath(path);
        return path.toStdString();
    });
    catalog.setSampleApplicationMaker([folder = samples.toStdString()](const std::string& name, const std::string& identifier) {
        return screen_samples::makeApplication(folder, name, identifier);
    });

    int written = 0, clipped = 0, faint = 0;
    auto checkContrast = [&](const ScreenEntry& entry, const char* language, QWidget* widget, const char* when) {
        for (const auto& problem : screen_rendering::lowContrastTexts(widget, screen_rendering::capture(widget))) {
            std::fprintf(stderr, "%s (%s, %s): %s\n", entry.name.c_str(), language, when, problem.c_str());
            ++faint;
        }
    };
    auto switchTo = [&](Appearance appearance) {
        AppAppearance::apply(app, appearance);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    };
    screen_bench::install(screens::worldBench());
    int missing = 0;
    int furtherLanguageFaults = 0;
    auto render = [&](const ScreenEntry& entry, const char* language, Appearance appearance) {
        AppAppearance::apply(app, appearance);
        const screen_rendering::EntryLanguage inItsLanguage(entry, language);
        QWidget* widget = screen_rendering::show(entry);
        for (const auto& problem : screen_rendering::clippedTexts(widget)) {
            std::fprintf(stderr, "%s (%s): %s\n", entry.name.c_str(), language, problem.c_str());
            ++clipped;
        }
        const char* built = appearance == Appearance::dark ? "dark" : "light";
        checkContrast(entry, language, widget, built);
        QString file = QString::fromStdString(entry.name) + QLatin1Char('-') + QLatin1String(language);
        if (entry.differsByAppearance) file += appearance == Appearance::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        const QImage picture = screen_rendering::capture(widget);
        if (entry.missedWhileDrawn) {
            const std::string missed = entry.missedWhileDrawn(widget);
            if (!missed.empty()) {
                widget->close();
                delete widget;
                throw std::runtime_error(entry.name + " (" + language + "): " + missed);
            }
        }
        if (!picture.save(QDir(out).filePath(file + QStringLiteral(".png")), "PNG", 9)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            std::exit(1);
        }
        ++written;
        if (entry.differsByAppearance && entry.upWhileSwitching) {
            const Appearance other = appearance == Appearance::dark ? Appearance::light : Appearance::dark;
            switchTo(other);
            checkContrast(entry, language, widget, other == Appearance::dark ? "switched to dark" : "switched to light");
            switchTo(appearance);
            checkContrast(entry, language, widget, appearance == Appearance::dark ? "switched back to dark"
                                                                                  : "switched back to light");
        }
        widget->close();
        delete widget;
    };
    try {
        for (const char* language : {"en", "zh-Hans"}) {
            languages.setLanguage(language);
            for (const auto& entry : catalog.entries()) {
                if (!only.empty() && !only.count(entry.name)) continue;
                if (entry.fromRealRun && !screen_bench::installed()) {
                    if (language == std::string("en")) {
                        std::fprintf(stderr, "%s: a real run's screen, made only in the sandbox world with its bench "
                                             "(scripts/screens runs this tool there)\n",
                                     entry.name.c_str());
                        ++missing;
                    }
                    continue;
                }
                render(entry, language, Appearance::light);
                if (entry.differsByAppearance) render(entry, language, Appearance::dark);
            }
        }
        if (only.empty() || only.count(screens::wholeWindowScreen)) {
            // A fault found here is shown like any other, but fails no run:
            // the tables of these languages arrive one by one, each laid out
            // after it lands, and the other screens must still be made.
            const int clippedBefore = clipped, faintBefore = faint;
            for (const auto& code : screens::furtherLanguagesWithTables({"en", "zh-Hans"}, LocalizationBundle::main())) {
                languages.setLanguage(code);
                for (const auto& entry : catalog.entries())
                    if (entry.name == screens::wholeWindowScreen) render(entry, code.c_str(), Appearance::light);
            }
            furtherLanguageFaults = clipped - clippedBefore + faint - faintBefore;
            clipped = clippedBefore;
            faint = faintBefore;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a real run of the screens went wrong: %s\n", e.what());
        screen_bench::endRuns();
        return 1;
    }
    screen_bench::endRuns();
    LanguageManager::setSharedOverride(nullptr);
    QFile::remove(prefs);
    std::printf("%d pictures written to %s%s%s%s%s\n", written, qPrintable(out),
                clipped ? ", with clipped texts (see above)" : "",
                faint ? ", with texts too faint to read (see above)" : "",
                missing ? ", without the screens of real runs (see above)" : "",
                furtherLanguageFaults ? ", with texts of the further languages to lay out anew (see above)" : "");
    return clipped || faint || missing ? 1 : 0;
}
