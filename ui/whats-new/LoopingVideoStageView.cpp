#include "ui/whats-new/LoopingVideoStageView.hpp"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QPainterPath>
#include <QRegion>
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
    // The previous player, its sound and its picture go together: one layer at a time.
    if (player_) {
        player_->stop();
        delete player_;
        delete audio_;
        delete video_;
    }
    video_ = new QVideoWidget(this);
    video_->setAspectRatioMode(Qt::KeepAspectRatio);
    video_->setAttribute(Qt::WA_TransparentForMouseEvents);
    video_->setGeometry(rect());
    audio_ = new QAudioOutput(this);
    audio_->setMuted(true);
    player_ = new QMediaPlayer(this);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(video_);
    player_->setLoops(QMediaPlayer::Infinite);
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
    clipToCorners();
    video_->show();
    player_->play();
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
