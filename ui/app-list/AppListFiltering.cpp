/*
 * Works out which applications a list shows and in what order. filteredLocalApps and
 * filteredExternalApps each pick a source list through sourceOf, copy the rows that pass
 * matchesAppListFilters, and hand the copies to sortApps. The local list also drops rows by
 * signature state before the shared filters run. Inputs are read through pointers during the call
 * and left unchanged. The helpers at the top turn sorts into stored texts and back, and turn a
 * press on a column title into the next sort.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/AppListFiltering.hpp"

#include "apps/model/AppStatus.hpp"
#include "platform/portable/NaturalOrder.hpp"

#include <QString>

#include <algorithm>

namespace moorwick {

namespace app_list_sort {

std::string rawValue(AppListSort sort) {
    switch (sort) {
        case AppListSort::nameAscending: return "nameAscending";
        case AppListSort::nameDescending: return "nameDescending";
        case AppListSort::sizeAscending: return "sizeAscending";
        case AppListSort::sizeDescending: return "sizeDescending";
    }
    // Reached only by a value outside the enumerators, which then reads as the default order.
    return "nameAscending";
}

std::optional<AppListSort> fromRawValue(const std::string& raw) {
    // Comparing against rawValue keeps both directions in step. A sort added to the enum must join
    // this list too, or its stored text would read back as none.
    for (auto sort : {AppListSort::nameAscending, AppListSort::nameDescending, AppListSort::sizeAscending,
                      AppListSort::sizeDescending})
        if (rawValue(sort) == raw) return sort;
    return std::nullopt;
}

bool isNameSort(AppListSort sort) { return sort == AppListSort::nameAscending || sort == AppListSort::nameDescending; }
bool isAscending(AppListSort sort) { return sort == AppListSort::nameAscending || sort == AppListSort::sizeAscending; }

// For example, from nameAscending a press on the size title gives sizeDescending, a second press
// sizeAscending, and a press on the name title then returns to nameAscending.
AppListSort afterPressing(Column column, AppListSort current) {
    if (column == Column::name)
        return current == AppListSort::nameAscending ? AppListSort::nameDescending : AppListSort::nameAscending;
    return current == AppListSort::sizeDescending ? AppListSort::sizeAscending : AppListSort::sizeDescending;
}

}  // namespace app_list_sort

std::string connectionFilterTitle(AppConnectionFilter filter) {
    switch (filter) {
        case AppConnectionFilter::all: return textKey("全部");
        case AppConnectionFilter::linked: return textKey("已链接");
        case AppConnectionFilter::unlinked: return textKey("未链接");
    }
    return textKey("全部");
}

namespace app_list_text {

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    return QString::fromStdString(haystack).contains(QString::fromStdString(needle), Qt::CaseInsensitive);
}

}  // namespace app_list_text

// Linked and unlinked both test isPortal, so an application passes exactly one of the two. The
// search text then has to occur in the display name or in the plain name; an empty one lets the
// row through.
bool matchesAppListFilters(const AppItem& app, const std::string& searchText, AppConnectionFilter filter) {
    switch (filter) {
        case AppConnectionFilter::all: break;
        case AppConnectionFilter::linked:
            if (!app_status::isPortal(app.status)) return false;
            break;
        case AppConnectionFilter::unlinked:
            if (app_status::isPortal(app.status)) return false;
            break;
    }
    if (searchText.empty()) return true;
    return app_list_text::containsIgnoringCase(app.displayName(), searchText) ||
           app_list_text::containsIgnoringCase(app.name, searchText);
}

std::vector<AppItem> sortApps(std::vector<AppItem> apps, AppListSort sorting) {
    // Display names and ids are worked out once per row, not per comparison:
    // a suite's name is a formatted template.
    struct Keyed {
        std::string name;
        std::string id;
        int64_t size;
        size_t index;
    };
    // The keys are sorted while the applications stay where they are, so index remains valid until
    // the rows are moved out below.
    std::vector<Keyed> keys;
    keys.reserve(apps.size());
    for (size_t i = 0; i < apps.size(); ++i) keys.push_back({apps[i].displayName(), apps[i].id(), apps[i].sizeBytes, i});
    const bool nameSort = app_list_sort::isNameSort(sorting);
    const bool ascending = app_list_sort::isAscending(sorting);
    std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
        // Direction applies to the chosen column alone; ties by size go by name from A to Z either
        // way. With sizes b=5, a=5, c=9, sizeDescending gives c, a, b and sizeAscending gives a,
        // b, c.
        int c = 0;
        if (nameSort) c = natural_order::compare(a.name, b.name, natural_order::Letters::ignoringCase);
        else c = a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
        if (c != 0) return ascending ? c < 0 : c > 0;
        if (!nameSort) {
            int byName = natural_order::compare(a.name, b.name, natural_order::Letters::ignoringCase);
            if (byName != 0) return byName < 0;
        }
        // Rows alike in name, or in size and name, are ordered by id, ascending even in a
        // descending sort. Full equality yields false, as std::stable_sort requires of its
        // comparison.
        return a.id < b.id;
    });
    std::vector<AppItem> sorted;
    sorted.reserve(apps.size());
    // Each index occurs once among the keys, so no application is moved from twice.
    for (const auto& key : keys) sorted.push_back(std::move(apps[key.index]));
    return sorted;
}

namespace {

const std::vector<AppItem>& sourceOf(const std::vector<AppItem>* scanned, const std::vector<AppItem>* preview) {
    // Static, because the function returns a reference that must stay valid after it returns.
    static const std::vector<AppItem> none;
    // An empty scan result counts like a missing one, so the preview stands in for it. With
    // neither list given the result is empty.
    if (scanned && !scanned->empty()) return *scanned;
    return preview ? *preview : none;
}

}  // namespace

std::vector<AppItem> filteredLocalApps(const AppListFilterInputs& inputs) {
    std::vector<AppItem> rows;
    for (const auto& app : sourceOf(inputs.localApps, inputs.localPreview)) {
        if (inputs.localFilter == LocalAppFilter::signatureReplaced && !app.signatureReplaced) continue;
        if (!matchesAppListFilters(app, inputs.searchText, inputs.connectionFilter)) continue;
        // A copy, since the source list belongs to the caller and must keep its rows.
        rows.push_back(app);
    }
    return sortApps(std::move(rows), inputs.localSort);
}

std::vector<AppItem> filteredExternalApps(const AppListFilterInputs& inputs) {
    std::vector<AppItem> rows;
    for (const auto& app : sourceOf(inputs.externalApps, inputs.externalPreview))
        if (matchesAppListFilters(app, inputs.searchText, inputs.connectionFilter)) rows.push_back(app);
    return sortApps(std::move(rows), inputs.externalSort);
}

}  // namespace moorwick
