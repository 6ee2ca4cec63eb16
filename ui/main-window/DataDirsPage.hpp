#pragma once
// The main window's data page: the page toolbar of its two sub-tabs (the
// search field of the visible list, the selected application's name, the
// application list's sort menu, the refresh button) above the data
// directories screen, which it hands what the window knows: whether the page
// is shown and which sub-tab, the external folder, the local applications
// (without folders of applications and those that must stay local), the
// scan and the window's signature actions.
#include "ui/data-directories/DataDirsView.hpp"

#include <QWidget>

#include <optional>

class QLabel;

namespace moorwick {

class AppListSortMenuButton;
class ContentView;
class ToolbarIconButton;
class ToolbarSearchField;

class DataDirsPage : public QWidget {
public:
    DataDirsPage(ContentView& window, DataDirsScreen::Services services, DataDirsView::Presentation presentation = {},
                 QWidget* parent = nullptr);

    DataDirsView* view() const { return view_; }
    DataDirsScreen& screen() const { return view_->screen(); }
    QWidget* toolbar() const { return toolbar_; }
    ToolbarSearchField* searchField() const { return search_; }
    QLabel* selectedAppName() const { return appName_; }
    AppListSortMenuButton* sortMenu() const { return sort_; }
    ToolbarIconButton* refreshButton() const { return refresh_; }
    // Reads the window's state into the screen and redraws the toolbar.
    void sync();

    // The applications the data screen lists of the window's local list.
    static std::vector<AppItem> dataDirsApps(const std::vector<AppItem>& localApps);

private:
    QWidget* buildToolbar();
    void refreshToolbar();

    ContentView& window_;
    DataDirsView* view_ = nullptr;
    QWidget* toolbar_ = nullptr;
    ToolbarSearchField* search_ = nullptr;
    QLabel* appName_ = nullptr;
    AppListSortMenuButton* sort_ = nullptr;
    ToolbarIconButton* refresh_ = nullptr;
    bool measuring_ = false;
    bool syncing_ = false;
};

}  // namespace moorwick
