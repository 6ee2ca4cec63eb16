/*
 * Builds the card in its constructor: a painted tile in a left column, the two labels stacked in a
 * right one. The tile is an ordinary fixed-size child of the layout, and it resolves its colour
 * anew at each paint instead of keeping a resolved one.
 */
#include "ui/onboarding/FeatureCard.hpp"

#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace moorwick {

namespace {

// The 34-point tile, the symbol at 15.5 points on the colour at 10 %.
class SymbolTile : public QWidget {
public:
    SymbolTile(std::string symbol, DynamicColor color, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), color_(color) {
        setFixedSize(34, 34);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = color_.resolve(this);
        // The alpha goes on this copy only; the symbol resolves the colour again and keeps its
        // full strength.
        fill.setAlphaF(0.1);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(path, fill);
        // The offset is (34 - 16) / 2 = 9, which centres a 16-point square in the tile.
        p.drawPixmap(QPointF(9, 9), SymbolImage::pixmap(symbol_, color_.resolve(this), 16));
    }

private:
    std::string symbol_;
    DynamicColor color_;
};

}  // namespace

FeatureCard::FeatureCard(std::string icon, DynamicColor color, const QString& title, const QString& detail,
                         QWidget* parent)
    : EditorialCard(15, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* tileColumn = new QVBoxLayout();
    tileColumn->setContentsMargins(0, 1, 0, 0);
    tileColumn->addWidget(new SymbolTile(std::move(icon), color, this));
    // Takes up the height that a long description adds, so the tile stays level with the title.
    tileColumn->addStretch(1);
    row->addLayout(tileColumn);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    title_ = new ThemedLabel(title, systemFont(14, QFont::DemiBold), SystemColors::primaryLabel(), this);
    title_->wrapping();
    detail_ = (new ThemedLabel(detail, systemFont(13), SystemColors::secondaryLabel(), this))->wrapping();
    texts->addWidget(title_);
    texts->addWidget(detail_);
    // The stretch gives the texts all the width left beside the tile.
    row->addLayout(texts, 1);
}

}  // namespace moorwick
