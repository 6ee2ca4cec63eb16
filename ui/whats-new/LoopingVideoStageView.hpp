#pragma once
// A release page's video: one file from the bundle played without sound and
// without end, the whole picture visible (letterboxed) on rounded corners. Shown
// again with the same file, it leaves the playback undisturbed; another file
// replaces the player. The player is paused when the view goes. A film the
// player cannot open or decode is reported once through the failure handler.
#include <QWidget>

#include <functional>
#include <string>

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
    // Called, later on the interface thread, with the player's reason when
    // the film cannot be played; never for a film replaced before then.
    void setFailureHandler(std::function<void(const std::string&)> handler) { failed_ = std::move(handler); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void clipToCorners();
    void reportFailure(const QMediaPlayer* player, const std::string& why);

    QMediaPlayer* player_ = nullptr;
    QVideoWidget* video_ = nullptr;
    std::string currentPath_;
    std::function<void(const std::string&)> failed_;
    bool failureReported_ = false;
};

}  // namespace moorwick
