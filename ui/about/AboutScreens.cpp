// Sample screen of the About window as it stands without a network: the
// built-in contributors and the sponsors of the bundle's list, ranked, under
// the built program's version.
#include "core/l10n/LocalizationBundle.hpp"
#include "ui/about/AboutWindow.hpp"
#include "ui/kit/ScreenCatalog.hpp"

#include <QApplication>
#include <QElapsedTimer>

using namespace moorwick;

MOORWICK_SCREENS(AboutScreens) {
    catalog.add({"about-window",
                 [] {
                     // The built bundle's version, as the program run from it states it.
                     const std::string bundle = ScreenCatalog::shared().programBundle();
                     // Nothing listens on the discard port: both requests fail at once.
                     ContributorsService::Options people;
                     people.endpoint = "http://127.0.0.1:9/repos/quorlen/Moorwick/contributors?per_page=100";
                     SponsorsService::Options sponsors;
                     sponsors.endpoint = "http://127.0.0.1:9/sponsors.json";
                     sponsors.bundledPath = LocalizationBundle::main().resourcesPath() + "/sponsors.json";
                     auto* view = new AboutView(std::make_unique<ContributorsViewModel>(ContributorsService(people)),
                                                std::make_unique<SponsorsViewModel>(SponsorsService(sponsors)), nullptr,
                                                bundle.empty() ? BundleVersion::ofRunningProgram() : BundleVersion::ofBundle(bundle));
                     view->resize(640, 760);
                     return view;
                 },
                 true, [](QWidget* w) {
                     auto* view = static_cast<AboutView*>(w);
                     QElapsedTimer timer;
                     timer.start();
                     while (view->sponsors().isLoading() && timer.elapsed() < 15000)
                         QApplication::processEvents(QEventLoop::AllEvents, 20);
                 }});
}
