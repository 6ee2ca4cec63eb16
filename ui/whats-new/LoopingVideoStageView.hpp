#pragma once
// A release page's video: one file from the bundle played muted and without
// end, the whole picture visible (letterboxed) on rounded corners. Shown
// again with the same file, it leaves the playback undisturbed; another file
// replaces the player. The player is paused when the view goes.
#include <QWidget>

#include <string>

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;

namespace moorwick {

class LoopingVideoStageView : public QWidget {
public:
    explicit LoopingVideoStageView(const std::string& path, QWidget* parent = nullptr);
    ~LoopingVideoStageView() override;

    // Plays `path`; nothing happens for the file already playing.
    void configure(const std::string& path);
    const std::string& currentPath() const { return currentPath_; }
    QMediaPlayer* player() const { return player_; }
    QVideoWidget* videoWidget() const { return video_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void clipToCorners();

    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QVideoWidget* video_ = nullptr;
    std::string currentPath_;
};

}  // namespace moorwick
