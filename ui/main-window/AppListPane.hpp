#pragma once
// One application pane: its header (title, folder, count, size, refresh),
// the sortable column header, the list or the message that stands in for
// it, and the footer with the pane's bulk buttons.
#include "ui/app-list/AppListFiltering.hpp"
#include "ui/app-list/AppRowView.hpp"
#include "ui/kit/AppListPrimaryButton.hpp"

#include <QWidget>

#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QHBoxLayout;
class QFrame;

namespace moorwick {

class WrappingRowLayout;

class AppListPane : public QWidget {
    Q_OBJECT
public:
    struct Header {
        std::string title;
        std::string subtitle;  // already translated, or a path
        std::string symbol;
        std::optional<int64_t> appCount;
        std::optional<std::string> sizeSummary;  // translated
        bool isRefreshing = false;
        bool hasAction = false;  // the "＋" button
        // Source texts of the action button; empty: "＋", adding a scan folder.
        std::string actionTitle;
        std::string actionTooltip;
    };
    enum class Body { list, emptyState, folderPrompt };
    struct Footer {
        std::string title;  // translated
        std::string symbol;
        bool enabled = false;
        bool primary = true;
    };

    AppListPane(const std::string& name, bool showDeleteLinkButton, AppRowCallbacks callbacks, QWidget* parent = nullptr);

    void setHeader(const Header& header);
    void setSorting(AppListSort sort);
    void setBanner(bool shown);
    void setEntries(std::vector<AppListEntry> entries, const std::set<std::string>& selection);
    void setBody(Body body, const std::string& symbol = {}, const std::string& text = {});
    void setFooter(const std::vector<Footer>& buttons);
    void setUpdateContext(const UpdateRecommendationContext& context);
    void setInteractive(bool interactive);
    // The menu of the extra scan folders beside the title (hidden without any).
    void setScanSources(const std::string& applicationsFolder, const std::vector<std::string>& folders,
                        const QString& tooltip);
    QToolButton* scanSourcesButton() const { return sources_; }
    QToolButton* actionButton() const { return action_; }

    QListView* listView() const { return list_; }
    // Hands the keyboard to the list when it shows rows; false when it shows none.
    bool focusList();
    AppListModel* model() const { return model_; }
    AppRowDelegate* delegate() const { return delegate_; }
    Body body() const { return body_; }
    QString emptyStateText() const;
    QString headerCountText() const;
    QString headerSubtitleText() const;
    // The subtitle as it fits the header now.
    QString headerSubtitleShownText() const;
    AppListPrimaryButton* footerButton(int index) const;
    QToolButton* refreshButton() const { return refresh_; }
    QPushButton* chooseFolderButton() const { return chooseFolder_; }
    QWidget* banner() const { return banner_; }
    QToolButton* sortButton(app_list_sort::Column column) const;
    // Selects the row of an id as a person would, by a click (ctrl adds).
    bool clickRow(const std::string& id, bool adding);
    // Names get a second line in a pane narrower than 420 points.
    static int nameLineLimit(double paneWidth) { return paneWidth < 420 ? 2 : 1; }

signals:
    void sortingRequested(AppListSort sort);
    void selectionEdited(const std::set<std::string>& ids);
    void refreshRequested();
    void actionRequested();
    void scanSourceRemoveRequested(const QString& path);
    void footerPressed(int index);
    void chooseFolderRequested();
    void showAllRequested();
    void rowActionsRequested(const QString& id, const QPoint& globalPosition);
    void viewTaskRequested(const QString& id);
    void repairSignatureRequested(const QString& id);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void fitTitle();
    // The footer's buttons on one line while their titles drawn a little
    // smaller let them (a long translation), on two lines only beyond that.
    void fitFooter();

private:
    QWidget* buildHeader();
    QWidget* buildBanner();
    QWidget* buildColumnHeader();
    QWidget* buildBody(bool showDeleteLinkButton, AppRowCallbacks callbacks);
    QWidget* buildList(bool showDeleteLinkButton, AppRowCallbacks callbacks);
    QWidget* buildEmptyState();
    QWidget* buildFolderPrompt();
    QWidget* buildFooter();
    void connectSignals();
    void selectionChangedByUser();
    // The drawn symbols, in the colours of the appearance the pane is in now.
    void drawSymbols();

    AppListSort sort_ = AppListSort::nameAscending;
    Body body_ = Body::list;
    bool applyingSelection_ = false;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QToolButton* action_ = nullptr;
    QToolButton* sources_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QToolButton* nameColumn_ = nullptr;
    QToolButton* sizeColumn_ = nullptr;
    QWidget* banner_ = nullptr;
    QPushButton* showAll_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    AppListModel* model_ = nullptr;
    AppRowDelegate* delegate_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QLabel* promptSymbol_ = nullptr;
    std::string headerSymbol_;
    std::string emptySymbolName_;
    QPushButton* chooseFolder_ = nullptr;
    WrappingRowLayout* footerLayout_ = nullptr;
    std::vector<AppListPrimaryButton*> footerButtons_;
    std::string countText_;
};

// The glyph drawn for a symbol name of the interface.
QString symbolGlyph(const std::string& symbol);

}  // namespace moorwick
