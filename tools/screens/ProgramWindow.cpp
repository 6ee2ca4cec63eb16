#include "tools/screens/ProgramWindow.hpp"

#include "app/BrackwellApp.hpp"
#include "app/ProgramServices.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/about/AboutWindow.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "updates/AppUpdateController.hpp"
#include "updates/community/BundleVersion.hpp"

#include <QCloseEvent>
#include <QTimer>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace moorwick::screens {
namespace {

// The program as the world has it installed, which this renderer stands in
// for: the check compares with its version, and the updater prepares an
// update beside it. No update is installed here: that would replace the
// world's program under the screens.
struct InstalledProgram {
    std::string bundle;
    AppUpdateController* updater = nullptr;
};
std::optional<InstalledProgram> installedProgram() {
    static const std::optional<InstalledProgram> program = []() -> std::optional<InstalledProgram> {
        const auto bench = screen_bench::installed();
        if (!bench || !bench->installedProgram) return std::nullopt;
        InstalledProgram p;
        p.bundle = bench->installedProgram();
        AppUpdateController::Dependencies d = AppUpdateController::Dependencies::standard();
        d.destination = [bundle = p.bundle] { return std::optional<std::string>(bundle); };
        d.launchInstaller = [](const PreparedAppUpdate&) -> std::shared_ptr<InstallerProcess> {
            throw std::runtime_error("the screens install no update over the world's program");
        };
        p.updater = keptForTheRun(new AppUpdateController(std::move(d)));
        return p;
    }();
    return program;
}

// The About window its settings' button opens: one of its own for each
// press, so that a picture may close it for good (it goes with its window),
// stating the version of `bundle` (empty: the running program's).
void presentAboutOfItsOwn(const std::string& bundle) {
    auto* about = new AboutWindowController(
        std::make_unique<ContributorsViewModel>(), std::make_unique<SponsorsViewModel>(),
        bundle.empty() ? BundleVersion::ofRunningProgram() : BundleVersion::ofBundle(bundle));
    QObject::connect(about->window(), &QObject::destroyed, [about] { QTimer::singleShot(0, [about] { delete about; }); });
    about->present();
}

// The program's pages; the settings state the version and place of the
// program's bundle this renderer stands in for (it runs from no bundle of its
// own): the world's installed program, else the built one.
window_samples::Pages programPages() {
    auto pages = program_services::pages();
    auto programs = pages[MainTab::settings];
    pages[MainTab::settings] = [programs](ContentView& window, QWidget* parent) -> QWidget* {
        const auto installed = installedProgram();
        if (!installed && ScreenCatalog::shared().programBundle().empty()) return programs(window, parent);
        std::string bundle = installed ? installed->bundle
                                       : std::filesystem::path(ScreenCatalog::shared().programBundle()).lexically_normal().string();
        if (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
        SettingsPageServices services = program_services::settingsPage(window);
        if (!services.update) return programs(window, parent);
        services.update->bundleVersions = [bundle] {
            const BundleVersion version = BundleVersion::ofBundle(bundle);
            return std::make_pair(version.shortVersion, version.build);
        };
        services.update->bundlePath = [bundle] { return bundle; };
        if (installed) {
            services.update->views.updater = installed->updater;
            services.update->check = [bundle] {
                UpdateChecker::Configuration c = UpdateChecker::Configuration::standard();
                c.currentVersionProvider = [bundle] { return BundleVersion::ofBundle(bundle).shortVersion; };
                return UpdateChecker(std::move(c)).checkForUpdatesResult(UpdateChannel::official);
            };
        }
        services.update->presentAbout = [bundle] { presentAboutOfItsOwn(bundle); };
        auto* page = new AppStoreSettingsView(services, std::nullopt, parent);
        QObject::connect(&window, &ContentView::externalDriveChanged, page,
                         [page] { page->store().announce(settings_keys::externalDrivePath); });
        return page;
    };
    return pages;
}

// The program's window holding a sample's content or guided flow. The
// content shows the state the sample gave it: the first appearance does not
// start the scans and watches the program's window starts, and closing the
// sample closes it rather than asking the program to quit.
class SampleWindow : public MainWindow {
public:
    explicit SampleWindow(ContentView* content) : MainWindow([content] { return content; }) { sized(); }
    SampleWindow(WelcomePresentationMode mode, WelcomeViewOptions options)
        // Finished, the flow gives way to the window's content with the program's pages.
        : MainWindow(
              [] {
                  ContentViewServices services;
                  services.pages = programPages();
                  return new ContentView(services);
              },
              std::move(mode), std::move(options)) {
        sized();
    }

protected:
    void showEvent(QShowEvent* event) override { QMainWindow::showEvent(event); }
    void closeEvent(QCloseEvent* event) override { event->accept(); }

private:
    // The size the program opens its window at on a screen large enough.
    void sized() { resize(1200, 780); }
};

}  // namespace

void installProgramWindow() {
    window_samples::install(
        programPages(), [](ContentView* content) -> QWidget* { return new SampleWindow(content); },
        [](WelcomePresentationMode mode, WelcomeViewOptions options) -> QWidget* {
            return new SampleWindow(std::move(mode), std::move(options));
        });
}

}  // namespace moorwick::screens
