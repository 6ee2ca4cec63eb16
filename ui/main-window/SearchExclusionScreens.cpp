// Sample screens of the search-exclusion sheet, step by step: checking the
// external folder, the state of each application, the pass at work, and
// what it did.
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"

#include "core/l10n/Localization.hpp"

#include <QApplication>

namespace moorwick {
namespace {

const std::string library = "/Volumes/Moorwick External/Moorwick Library";

AppSearchExclusionReport::Entry entry(const std::string& name, AppSearchExclusionReport::Outcome outcome,
                                      const std::string& message) {
    AppSearchExclusionReport::Entry e;
    e.id = library + "/" + name;
    e.name = name;
    // The applications' icons come from sample bundles the renderer makes.
    e.iconURL = name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0
                    ? ScreenCatalog::shared().sampleApplication(name, "com.example." + name.substr(0, name.size() - 4), e.id)
                    : e.id;
    e.outcome = outcome;
    e.message = localized(message);
    return e;
}

AppSearchExclusionReport before() {
    using O = AppSearchExclusionReport::Outcome;
    return {{entry("Hidden Player.app", O::completed, "应用存储位置已排除索引。"),
             entry("Relocated Notes.app", O::pending, "点击「自动处理」开始。"),
             entry("Unlinked Paint.app", O::pending, "点击「自动处理」开始。"),
             entry("Toolbox", O::unsupported, "套件目录可能包含文档，暂不自动排除。")},
            std::nullopt};
}

AppSearchExclusionReport after() {
    using O = AppSearchExclusionReport::Outcome;
    return {{entry("Hidden Player.app", O::completed, "应用存储位置已排除索引。"),
             entry("Relocated Notes.app", O::completed, "应用存储位置已排除索引。"),
             entry("Unlinked Paint.app", O::dockWarning, "应用存储位置已排除索引，Dock 快捷方式同步失败。"),
             entry("Toolbox", O::unsupported, "套件目录可能包含文档，暂不自动排除。")},
            std::nullopt};
}

QWidget* sheetShowing(std::optional<AppSearchExclusionReport> report, bool loading, bool processing) {
    auto* sheet = new SearchExclusionSheet({}, {});
    sheet->showReport(std::move(report), loading, processing);
    return sheet;
}

// The rows ask for their icons in the background; a picture taken before they
// arrive would differ from run to run.
void settleIcons(QWidget*) {
    AppIconLoader::shared().drain();
    QApplication::processEvents();
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(SearchExclusionScreens) {
    catalog.add({"search-exclusion-1-checking", [] { return sheetShowing(std::nullopt, true, false); }, true, settleIcons});
    catalog.add({"search-exclusion-2-status", [] { return sheetShowing(before(), false, false); }, true, settleIcons});
    catalog.add({"search-exclusion-3-processing", [] { return sheetShowing(before(), false, true); }, true, settleIcons});
    catalog.add({"search-exclusion-4-result", [] { return sheetShowing(after(), false, false); }, true, settleIcons});
}
