#pragma once
// One What's New page: its framed stage on top (a scripted demonstration, a
// looping video or a picture from the bundle, or the fallback symbol), the title and detail
// below, and the page's control. A new page view is made for every page
// shown, so each demonstration starts from its first state.
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QWidget>

namespace moorwick {

class DemoStage;
class LoopingVideoStageView;

class WhatsNewPageView : public QWidget {
public:
    // `resourcesPath`: the bundle's resources the pictures are looked up in.
    WhatsNewPageView(WhatsNewPage page, std::string resourcesPath, QWidget* parent = nullptr);
    const WhatsNewPage& page() const { return page_; }
    // The demonstration on the stage; none for a picture or the fallback.
    DemoStage* stage() const { return stage_; }
    // What the stage area shows besides a demonstration.
    enum class StageShows { demonstration, video, image, fallback };
    StageShows stageShows() const { return shows_; }
    QWidget* stageContainer() const { return container_; }
    // The looping video on the stage; none for any other stage.
    LoopingVideoStageView* video() const { return video_; }
    QWidget* control() const { return control_; }

    // 160 for the icon picker, 214 for the notification switch, 260 otherwise.
    static int stageHeight(WhatsNewPage::Control control);
    // The chosen language, or the system's first preferred one ("zh-Hans" without any).
    static std::string effectiveLanguage();
    static DemoStage* makeStage(WhatsNewPage::DemoKind kind, QWidget* parent);

private:
    QWidget* stageContent(QWidget* parent);
    // The bundle's picture of the stage's name, or the fallback symbol.
    QWidget* pictureContent(QWidget* parent);
    // A film that cannot be played gives its place to its picture.
    void giveWayToPicture(const std::string& why);

    WhatsNewPage page_;
    std::string resourcesPath_;
    QWidget* container_ = nullptr;
    QWidget* content_ = nullptr;
    DemoStage* stage_ = nullptr;
    LoopingVideoStageView* video_ = nullptr;
    QWidget* control_ = nullptr;
    StageShows shows_ = StageShows::demonstration;
};

}  // namespace moorwick
