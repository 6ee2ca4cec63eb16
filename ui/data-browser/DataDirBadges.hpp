#pragma once
// The small views the data folder rows, the browser and the operation
// buttons share: the priority badge, the status badge (normal or compact,
// white on an accent-painted row), the system's folder icon, and the card
// the split migration button shows in its popup.
#include "data/model/DataDirPriority.hpp"
#include "ui/data-browser/Capsule.hpp"

#include <QAbstractButton>
#include <QLabel>

#include <functional>
#include <string>

namespace moorwick {

CapsuleStyle priorityBadgeStyle(DataDirPriority priority);
// The status key untranslated; the badge shows its translation.
CapsuleStyle statusBadgeStyle(const std::string& status, bool compact, bool isEmphasized);

class PriorityBadge : public CapsuleLabel {
public:
    explicit PriorityBadge(DataDirPriority priority, QWidget* parent = nullptr);
};

class DataDirStatusBadge : public CapsuleLabel {
public:
    DataDirStatusBadge(const std::string& status, bool compact, bool isEmphasized, QWidget* parent = nullptr);
    const std::string& status() const { return status_; }

private:
    std::string status_;
};

// The system's generic folder icon at a point size, one image per size for the process.
class DataDirFolderIcon : public QLabel {
public:
    explicit DataDirFolderIcon(int pointSize, QWidget* parent = nullptr);
    static QPixmap image(int pointSize);
};

// A selectable card: a symbol, a title and a wrapping subtitle, 296 points wide.
class MountMenuCard : public QAbstractButton {
public:
    MountMenuCard(std::string symbol, QString title, QString subtitle, std::function<void()> onSelect,
                  QWidget* parent = nullptr);
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QRectF cardRect() const;
    int subtitleHeight() const;
    std::string symbol_;
    QString title_;
    QString subtitle_;
    bool hovered_ = false;
};

}  // namespace moorwick
