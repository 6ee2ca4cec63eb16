#pragma once
// The paged sheet of the release's What's New pages, opened from the
// settings: the program's icon and the title, the current page in a scroll
// area, and the page dots with the buttons to page through; the arrow keys
// page too, Return goes on (and closes on the last page), Escape closes. It
// only shows the pages: acknowledging the release is the welcome flow's.
#include "ui/kit/LanguageFollower.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace moorwick {

class FittingScrollArea;
class WhatsNewPageView;

class WhatsNewSheet : public QWidget {
public:
    static constexpr int sheetWidth = 640;
    static constexpr int sheetHeight = 632;
    // `release` gives the pages to show (the catalog's current release, read
    // anew in each language, unless a test gives its own).
    explicit WhatsNewSheet(std::function<void()> dismiss, std::function<WhatsNewRelease()> release = {},
                           QWidget* parent = nullptr);

    // The index the controls work from: `pageIndex` when it names a page, else 0.
    int currentIndex() const;
    int pageCount() const { return int(release_.pages.size()); }
    void setPage(int index);
    void previous();
    void next();
    // Closes on the last page, else goes on.
    void advance();

    WhatsNewPageView* pageView() const { return pageView_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* closeButton() const { return close_; }
    const std::vector<QPushButton*>& dots() const { return dots_; }
    QLabel* titleLabel() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void showPage();

    std::function<void()> dismiss_;
    std::function<WhatsNewRelease()> source_;
    WhatsNewRelease release_;
    int pageIndex_ = 0;
    QLabel* title_ = nullptr;
    QPushButton* close_ = nullptr;
    FittingScrollArea* scroll_ = nullptr;
    WhatsNewPageView* pageView_ = nullptr;
    QHBoxLayout* dotsRow_ = nullptr;
    std::vector<QPushButton*> dots_;
    QPushButton* back_ = nullptr;
    QPushButton* primary_ = nullptr;
    LanguageFollower language_{[this] { rebuild(); }};
};

// The sheet in a window-modal dialog of `window`.
class WhatsNewDialog : public QDialog {
public:
    explicit WhatsNewDialog(QWidget* window);
    WhatsNewSheet* sheet() const { return sheet_; }
    static WhatsNewDialog* present(QWidget* window);

private:
    WhatsNewSheet* sheet_;
};

}  // namespace moorwick
