/*
 * Draws a ring of fading spokes: a timer advances the shared step and asks for a repaint, and
 * painting fades each spoke by how far it trails that step.
 */
#include "ui/kit/ActivityIndicator.hpp"

#include <QPainter>
#include <QTimer>

#include <cmath>

namespace moorwick {

namespace {
constexpr int spokes = 8;
}

ActivityIndicator::ActivityIndicator(int size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Eight steps of 100 ms make one turn in 0.8 s.
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spokes;
        update();
    });
}

void ActivityIndicator::showEvent(QShowEvent*) { timer_->start(); }

void ActivityIndicator::hideEvent(QHideEvent*) { timer_->stop(); }

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = SystemColors::secondaryLabel().resolve(this);
    const double radius = size_ / 2.0;
    const double width = std::max(1.5, size_ / 9.0);
    p.translate(radius, radius);
    for (int i = 0; i < spokes; ++i) {
        QColor c = base;
        // The spoke at the current step is the darkest; the others fade behind it.
        const int age = (step_ - i + spokes) % spokes;
        // Age 0 keeps the full alpha, age 7 only 0.3 of it; at step 2, spoke 3 has age (2 - 3 + 8)
        // % 8 = 7.
        c.setAlphaF(base.alphaF() * (1.0 - 0.8 * age / spokes));
        p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
        const double angle = 2 * M_PI * i / spokes;
        // Spoke 0 points up, the rest follow clockwise. Ending one width inside the edge leaves
        // room for the round cap.
        p.drawLine(QPointF(std::sin(angle) * radius * 0.45, -std::cos(angle) * radius * 0.45),
                   QPointF(std::sin(angle) * (radius - width), -std::cos(angle) * (radius - width)));
    }
}

}  // namespace moorwick
