#pragma once
// The tab "应用数据": the local applications on the left (search, order,
// sizes), and on the right the data folders of the selected one: the title
// row with the WeChat switch, the restore and sort and filter controls, the
// directory search, the filter summary, the statistics row and warnings,
// the banner of a replaced signature, and the folder browser (or what
// stands in for it: the empty states, the permission prompt, the loading
// view). Drawn from the screen's state; every control calls the screen.
#include "ui/data-directories/DataDirsScreen.hpp"

#include <QWidget>

#include <string>
#include <tuple>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QListView;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace moorwick {

class AppDataAppListModel;
class AppDataVisibilityButton;
class AppDataDirectoryBrowser;
class AppPopoverButton;
class DirectorySearchField;
class ElidedLabel;
class EmptyStateView;
class FilterSummaryView;
class IdentityWarningView;
class ReadWarningView;
class RowSortMenu;
class StatsLineView;
class ThemedLabel;
class UserDefaults;

class AppDataPane : public QWidget {
public:
    AppDataPane(DataDirsScreen& screen, UserDefaults* defaults, QWidget* parent = nullptr);
    void refresh();
    void setPageActive(bool active);

    // What stands in the content area now.
    enum class Content { noApp, permission, loading, browser, noMatch, identity, unreadable, none };
    Content content() const { return content_; }
    static Content contentFor(const DataDirsState& state, bool hasSortedRows);

    QListView* appList() const { return list_; }
    EmptyStateView* appListEmptyState() const { return listEmpty_; }
    QLabel* title() const;
    QCheckBox* weChatSwitch() const { return weChat_; }
    QPushButton* restoreSignatureButton() const { return restore_; }
    RowSortMenu* rowSortMenu() const { return sort_; }
    AppPopoverButton* filterButton() const { return filter_; }
    AppDataVisibilityButton* visibilityButton() const { return visibility_; }
    QWidget* visibilityPills() const { return pillsHost_; }
    DirectorySearchField* searchField() const { return search_; }
    StatsLineView* statsLine() const { return stats_; }
    ReadWarningView* readWarning() const { return readWarning_; }
    QWidget* signatureBanner() const { return banner_; }
    EmptyStateView* emptyState() const { return empty_; }
    AppDataDirectoryBrowser* browser() const { return browser_; }
    QPushButton* permissionButton() const { return permission_; }
    // Selects the application of the row as a click would.
    void clickApp(const std::string& id);
    // Hands the keyboard to the application list when it shows rows.
    void focusAppList();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildAppList();
    QWidget* buildDetail();
    QWidget* buildHeader();
    QWidget* buildBanner();
    QWidget* buildContent();
    void refreshAppList();
    void refreshHeader();
    void refreshBanner();
    void refreshContent();
    QWidget* operationButtons(const DataDirItem& item);
    void applyVisibility(const struct AppDataVisibilityOptions& options);

    DataDirsScreen& screen_;
    UserDefaults* defaults_;
    Content content_ = Content::none;
    QSplitter* split_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    QListView* list_ = nullptr;
    AppDataAppListModel* listModel_ = nullptr;
    // Set while the list's current row is moved to the chosen application, so
    // that move is not taken for the user's choice.
    bool followingSelection_ = false;
    EmptyStateView* listEmpty_ = nullptr;
    ElidedLabel* title_ = nullptr;
    QCheckBox* weChat_ = nullptr;
    QPushButton* restore_ = nullptr;
    RowSortMenu* sort_ = nullptr;
    AppPopoverButton* filter_ = nullptr;
    AppDataVisibilityButton* visibility_ = nullptr;
    QWidget* pillsHost_ = nullptr;
    std::optional<std::tuple<bool, bool, bool>> shownPills_;
    QWidget* lines_ = nullptr;
    DirectorySearchField* search_ = nullptr;
    FilterSummaryView* summary_ = nullptr;
    StatsLineView* stats_ = nullptr;
    QWidget* statsRow_ = nullptr;
    IdentityWarningView* identityWarning_ = nullptr;
    ReadWarningView* readWarning_ = nullptr;
    QWidget* banner_ = nullptr;
    class SymbolLabel* bannerSymbol_ = nullptr;
    ThemedLabel* bannerText_ = nullptr;
    QPushButton* bannerRestore_ = nullptr;
    QPushButton* bannerRepair_ = nullptr;
    QStackedWidget* contentStack_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    QWidget* permissionPrompt_ = nullptr;
    QPushButton* permission_ = nullptr;
    QWidget* loading_ = nullptr;
    AppDataDirectoryBrowser* browser_ = nullptr;
    // What the browser was last given, so that it is rebuilt only on a change.
    std::string browserKey_;
    std::optional<bool> pageActive_;
};

}  // namespace moorwick
