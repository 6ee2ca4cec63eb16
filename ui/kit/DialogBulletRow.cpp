/*
 * Builds a row widget, owned by `parent`, that lays a fixed-width symbol and a stretching,
 * wrapping label side by side.
 */
#include "ui/kit/DialogBulletRow.hpp"

#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QHBoxLayout>

namespace moorwick {

QWidget* dialogBulletRow(const std::string& symbol, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = new SymbolLabel(symbol, SystemColors::secondaryLabel(), 13, row);
    icon->setFixedWidth(16);
    // Aligned to the top, the symbol stays beside the first line when the text wraps to several.
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = (new ThemedLabel(text, AppDialogTypography::body(), SystemColors::secondaryLabel(), row))->wrapping();
    label->setObjectName(QStringLiteral("bullet"));
    layout->addWidget(label, 1);
    return row;
}

}  // namespace moorwick
