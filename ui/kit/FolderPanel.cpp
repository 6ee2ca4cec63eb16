#include "ui/kit/FolderPanel.hpp"

#include "ui/kit/InterfaceText.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace moorwick {

namespace {

// The columns after the name (size, kind, date) are numbers and Latin
// words: in a right-to-left row their digits and separators would be
// reordered ("Dec 30 2026 12:06:10" read as ":06:10 30 …"). Each such cell is
// held as one left-to-right run; a name keeps the direction of its first
// letter.
class IsolatingCells : public QStyledItemDelegate {
public:
    IsolatingCells(QChar open, QObject* parent) : QStyledItemDelegate(parent), open_(open) {}
    QString displayText(const QVariant& value, const QLocale& locale) const override {
        const QString text = QStyledItemDelegate::displayText(value, locale);
        return text.isEmpty() ? text : open_ + text + QChar(0x2069);
    }

private:
    QChar open_;
};

}  // namespace

void prepareFolderPanel(QFileDialog& panel) {
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    const Qt::LayoutDirection direction = interfaceLayoutDirection();
    panel.setLayoutDirection(direction);
    if (direction != Qt::RightToLeft) return;
    for (const char* name : {"lookInCombo", "fileNameEdit"})
        if (auto* widget = panel.findChild<QWidget*>(QString::fromLatin1(name))) widget->setLayoutDirection(Qt::LeftToRight);
    for (const char* name : {"treeView", "listView"})
        if (auto* view = panel.findChild<QAbstractItemView*>(QString::fromLatin1(name))) {
            view->setItemDelegate(new IsolatingCells(QChar(0x2066), view));
            view->setItemDelegateForColumn(0, new IsolatingCells(QChar(0x2068), view));
        }
}

}  // namespace moorwick
