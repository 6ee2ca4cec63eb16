#pragma once
// A one-line text that shortens itself (in the middle or at the end) to the
// width it is given, keeping the whole text as its tooltip.
#include "ui/kit/ThemedLabel.hpp"

namespace moorwick {

class ElidedLabel : public ThemedLabel {
public:
    ElidedLabel(const QString& text, const QFont& font, DynamicColor color, Qt::TextElideMode mode = Qt::ElideMiddle,
                QWidget* parent = nullptr);
    const QString& fullText() const { return full_; }
    void setFullText(const QString& text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();
    QString full_;
    Qt::TextElideMode mode_;
};

}  // namespace moorwick
