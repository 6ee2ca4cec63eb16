#pragma once
// One application list: a model of its rows and the delegate that draws
// each row (icon, name, badge strip, repair or progress button, size and the
// actions button) and turns clicks on its parts into the row's callbacks.
#include "apps/model/AppItem.hpp"
#include "ui/app-list/AppRowMenu.hpp"
#include "ui/app-list/BadgeStrip.hpp"
#include "ui/kit/PaintedTextFit.hpp"

#include <QAbstractListModel>
#include <QFont>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppListEntry {
    std::string id;
    AppItem app;
    int index = 0;
    bool showsStatus = true;
    bool enabled = true;  // rows shown from a scan's preview cannot be acted on
    std::optional<std::string> activeTaskStatus;
    std::optional<std::string> activeJobID;
    bool operator==(const AppListEntry&) const = default;
};

class AppListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int idRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;
    void setEntries(std::vector<AppListEntry> entries);
    const std::vector<AppListEntry>& entries() const { return entries_; }
    const AppListEntry* entry(int row) const;
    int rowOf(const std::string& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<AppListEntry> entries_;
};

// Where the parts of a row lie, for drawing and for hit tests.
struct AppRowGeometry {
    QRectF icon, name, badges, button, size, actions;
    std::vector<QRectF> badgeRects;
};

class AppRowDelegate : public QStyledItemDelegate, public PaintedTextFit {
    Q_OBJECT
public:
    static constexpr int rowHeight = 68;
    static constexpr double sizeColumnWidth = 92;
    // The size column in the interface language: the usual width, or wider
    // where the words shown while a size is worked out need more.
    static double sizeColumnWidthInLanguage();
    static constexpr double actionsColumnWidth = 36;
    // The font of a row's name.
    static QFont nameFont();

    AppRowDelegate(bool showDeleteLinkButton, AppRowCallbacks callbacks, QObject* parent = nullptr);

    void setUpdateContext(const UpdateRecommendationContext& context) { context_ = context; }
    void setNameLineLimit(int lines) { nameLineLimit_ = lines; }
    int nameLineLimit() const { return nameLineLimit_; }
    void setInteractive(bool interactive) { interactive_ = interactive; }
    const AppRowCallbacks& callbacks() const { return callbacks_; }
    bool showDeleteLinkButton() const { return showDeleteLinkButton_; }

    AppRowGeometry geometry(const QRect& rect, const AppListEntry& entry) const;
    std::vector<BadgeItem> badges(const AppListEntry& entry) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    std::vector<QString> cutTexts(const QRect& rect, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

signals:
    void actionsRequested(const QString& id, const QPoint& globalPosition);
    void viewTaskRequested(const QString& id);
    void repairSignatureRequested(const QString& id);
    void badgeExplanationRequested(const QString& id, const QString& message, const QRect& globalAnchor);

private:
    struct RowButton {
        std::string title;
        std::string help;
        bool accent = false;
        bool hidden = false;
    };
    std::optional<RowButton> rowButton(const AppListEntry& entry) const;

    bool showDeleteLinkButton_;
    AppRowCallbacks callbacks_;
    UpdateRecommendationContext context_;
    int nameLineLimit_ = 1;
    bool interactive_ = true;
};

}  // namespace moorwick
