#include "ui/whats-new/LoopingVideoStageView.hpp"

#include <QMediaPlayer>
#include <QPainterPath>
#include <QRegion>
#include <QTimer>
#include <QUrl>
#include <QVideoWidget>

namespace moorwick {

LoopingVideoStageView::LoopingVideoStageView(const std::string& path, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    configure(path);
}

LoopingVideoStageView::~LoopingVideoStageView() {
    if (player_) player_->pause();
}

void LoopingVideoStageView::configure(const std::string& path) {
    if (player_ && path == currentPath_) return;
    currentPath_ = path;
    failureReported_ = false;
    // The previous player and its picture go together: one layer at a time.
    if (player_) {
        player_->stop();
        delete player_;
        delete video_;
    }
    video_ = new QVideoWidget(this);
    video_->setAspectRatioMode(Qt::KeepAspectRatio);
    video_->setAttribute(Qt::WA_TransparentForMouseEvents);
    video_->setGeometry(rect());
    // Muted for good: the player gets no sound output at all, so a machine
    // without a sound device (or its server) still plays the picture.
    player_ = new QMediaPlayer(this);
    player_->setVideoOutput(video_);
    player_->setLoops(QMediaPlayer::Infinite);
    QMediaPlayer* player = player_;
    QObject::connect(player_, &QMediaPlayer::errorOccurred, this,
                     [this, player](QMediaPlayer::Error, const QString& text) {
                         reportFailure(player, text.isEmpty() ? "the player failed" : text.toStdString());
                     });
    QObject::connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this, player](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia) reportFailure(player, "the film cannot be opened");
    });
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
    clipToCorners();
    video_->show();
    player_->play();
}

void LoopingVideoStageView::reportFailure(const QMediaPlayer* player, const std::string& why) {
    if (player != player_ || failureReported_ || !failed_) return;
    failureReported_ = true;
    // The handler may take this view down with its player: not from inside
    // the player's own signal.
    QTimer::singleShot(0, this, [this, why] {
        if (failed_) failed_(why);
    });
}

void LoopingVideoStageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (video_) video_->setGeometry(rect());
    clipToCorners();
}

void LoopingVideoStageView::clipToCorners() {
    if (!video_ || rect().isEmpty()) return;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    video_->setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

}  // namespace moorwick
