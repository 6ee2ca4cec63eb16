/*
 * Builds a sheet's close button in one call, with its look, symbol, names and click handler set;
 * the given parent owns the result.
 */
#include "ui/kit/SheetCloseButton.hpp"

#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"

namespace moorwick {

StyledButton* sheetCloseButton(const std::string& symbol, int pixels, QSize iconSize, std::function<void()> dismiss,
                               QWidget* parent) {
    auto* close = new StyledButton(QString(), StyledButton::Look::plain, parent);
    close->setObjectName(QStringLiteral("close"));
    close->setSymbol(symbol, SystemColors::secondaryLabel(), pixels);
    close->setIconSize(iconSize);
    close->setToolTip(localizedText("关闭"));
    close->setAccessibleName(localizedText("关闭"));
    // The button owns the handler, so whatever `dismiss` captures must outlive the button.
    QObject::connect(close, &QPushButton::clicked, close, [dismiss = std::move(dismiss)] {
        if (dismiss) dismiss();
    });
    return close;
}

}  // namespace moorwick
