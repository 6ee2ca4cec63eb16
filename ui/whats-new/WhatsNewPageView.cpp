/*
 * Builds one page from top to bottom: the framed stage, the title and detail, then the control if
 * the page has one. stageContent decides what fills the frame and records it in shows_. A film
 * that fails later is swapped out by giveWayToPicture, which uses the same picture lookup as a
 * page that never had a film. The frame's border is a sibling lying above the content, so it has
 * to be raised again whenever content is added.
 */
#include "ui/whats-new/WhatsNewPageView.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/media/MoviePlayback.hpp"
#include "platform/system/PreferredLanguages.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/EditorialText.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/whats-new/AppIconShowcaseStage.hpp"
#include "ui/whats-new/DiagnosticRedactionStage.hpp"
#include "ui/whats-new/LoopingVideoStageView.hpp"
#include "ui/whats-new/MigrationNotificationStage.hpp"
#include "ui/whats-new/ProcessOccupationGuardStage.hpp"
#include "ui/whats-new/ToolDirsCatalogStage.hpp"
#include "ui/whats-new/VolumeMountDropdownStage.hpp"
#include "ui/whats-new/WhatsNewNotificationToggleCard.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <mutex>
#include <set>

namespace moorwick {

namespace {

// Why a film was not played, told once per reason: every page with a film
// would otherwise repeat it.
void logFilmNotPlayed(const std::string& why) {
    // Both statics live until the program ends, so a reason is logged once per run and not once
    // per page. The mutex guards the set alone and is released before the log is written.
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard guard(lock);
        if (!told.insert(why).second) return;
    }
    AppLogger::shared().logContext("新功能介绍的视频无法播放，改为显示图片", {{"reason", why}}, LogLevel::warn);
}

// The border drawn over the stage's content, inside the frame's edge.
class StageBorder : public QWidget {
public:
    // The border covers the entire stage, so without this attribute it would take the clicks meant
    // for the content below.
    explicit StageBorder(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(BoundaryConsensusStyle::cardBorder().resolve(this), 1));
        // A 1-point pen is centred on its path, so the half-point inset keeps the whole stroke
        // inside the widget. The radius shrinks along with it, 14 - 0.5 = 13.5, to stay concentric
        // with the frame's corners.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
    }
};

// The framed stage area: a rounded surface with a 1-point border, its content clipped to it.
class StageFrame : public QWidget {
public:
    // The border is created first and so lies below any child added later; that is why raiseBorder
    // exists.
    explicit StageFrame(QWidget* parent) : QWidget(parent), border_(new StageBorder(this)) {}
    // Keeps the border above whatever content is added.
    void raiseBorder() { border_->raise(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 14, 14);
        p.fillPath(shape, BoundaryConsensusStyle::quoteSurface().resolve(this));
    }
    void resizeEvent(QResizeEvent*) override {
        border_->setGeometry(rect());
        border_->raise();
        // The rounded fill in paintEvent does not clip child widgets, but a mask does. The mask is
        // a fixed shape in widget coordinates, so it is made anew for each size.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 14, 14);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }

private:
    QWidget* border_;
};

// A picture scaled to fit while keeping its proportions, with 12 points around it.
class FittedImage : public QWidget {
public:
    FittedImage(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF area = QRectF(rect()).adjusted(12, 12, -12, -12);
        // A 1000 x 500 picture in a 560 x 260 stage has 536 x 236 to fill. Full width would need a
        // height of 268, so the height decides and it is drawn 472 x 236, starting 44 points from
        // the left. Pictures smaller than the area are enlarged.
        QSizeF size = QSizeF(image_.size()).scaled(area.size(), Qt::KeepAspectRatio);
        p.drawImage(QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size), image_);
    }

private:
    QImage image_;
};

// The 64-point tile with the stage's symbol when no picture was found.
class FallbackTile : public QWidget {
public:
    FallbackTile(std::string symbol, DynamicColor color, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Tile and symbol are both centred by half their size, 32 of 64 and 14 of 28. In a 560 x
        // 260 stage the tile starts at 248, 98 and the symbol at 266, 116.
        const QRectF tile(width() / 2.0 - 32, height() / 2.0 - 32, 64, 64);
        QColor fill = color_.resolve(this);
        // Only this copy of the colour is made faint; the symbol below resolves the colour again
        // and keeps its own opacity.
        fill.setAlphaF(0.12);
        QPainterPath path;
        path.addRoundedRect(tile, 16, 16);
        p.fillPath(path, fill);
        p.drawPixmap(QPointF(tile.center().x() - 14, tile.center().y() - 14),
                     SymbolImage::pixmap(symbol_, color_.resolve(this), 28));
    }

private:
    std::string symbol_;
    DynamicColor color_;
};

}  // namespace

int WhatsNewPageView::stageHeight(WhatsNewPage::Control control) {
    // There is no default label, so a compiler can warn when a new control has no height here. The
    // return after the switch serves values outside the enumeration.
    switch (control) {
        case WhatsNewPage::Control::appIconPicker: return 160;
        case WhatsNewPage::Control::migrationNotificationToggle: return 214;
        case WhatsNewPage::Control::none: return 260;
    }
    return 260;
}

// Resolves the "system" setting to a real language code, because candidateResourceNames would
// answer "system" with the plain name only and skip pictures made for a language.
std::string WhatsNewPageView::effectiveLanguage() {
    const std::string chosen = LanguageManager::shared().language();
    if (chosen != LanguageManager::systemLanguage) return chosen;
    const auto preferred = preferred_languages::fromEnvironment();
    return preferred.empty() ? "zh-Hans" : preferred.front();
}

// The stage belongs to the parent it is given. A new DemoKind needs its own case here, or the
// final return shows it as the process demonstration.
DemoStage* WhatsNewPageView::makeStage(WhatsNewPage::DemoKind kind, QWidget* parent) {
    using K = WhatsNewPage::DemoKind;
    switch (kind) {
        case K::appIconShowcase: return new AppIconShowcaseStage(nullptr, parent);
        case K::volumeMountDropdown: return new VolumeMountDropdownStage(parent);
        case K::processOccupationGuard: return new ProcessOccupationGuardStage(parent);
        case K::migrationNotification: return new MigrationNotificationStage(nullptr, parent);
        case K::diagnosticRedaction: return new DiagnosticRedactionStage(parent);
        case K::toolDirsCatalog: return new ToolDirsCatalogStage(parent);
    }
    return new ProcessOccupationGuardStage(parent);
}

WhatsNewPageView::WhatsNewPageView(WhatsNewPage page, std::string resourcesPath, QWidget* parent)
    : QWidget(parent), page_(std::move(page)), resourcesPath_(std::move(resourcesPath)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* frame = new StageFrame(this);
    container_ = frame;
    container_->setFixedHeight(stageHeight(page_.control));
    auto* stageLayout = new QVBoxLayout(container_);
    stageLayout->setContentsMargins(0, 0, 0, 0);
    // Reads page_ and resourcesPath_, which the initializer list has set by now. The result is
    // kept in content_ so that giveWayToPicture knows which widget to take out.
    content_ = stageContent(container_);
    stageLayout->addWidget(content_);
    frame->raiseBorder();
    column->addWidget(container_);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    texts->addWidget((new ThemedLabel(QString::fromStdString(page_.title), systemFont(19, QFont::Bold),
                                      SystemColors::primaryLabel(), this))
                         ->wrapping());
    // The label first takes the plain text and is then read back to be wrapped in HTML.
    auto* detail = (new ThemedLabel(QString::fromStdString(page_.detail), systemFont(13.5),
                                    SystemColors::secondaryLabel(), this))
                       ->wrapping();
    // Line spacing 4 over the 13.5-point text.
    detail->setText(QStringLiteral("<div style=\"line-height:130%;\">%1</div>").arg(detail->text().toHtmlEscaped()));
    // The text was escaped before it was wrapped, so a "<" or "&" in a translation appears as
    // written instead of being parsed as markup.
    detail->setTextFormat(Qt::RichText);
    texts->addWidget(detail);
    column->addLayout(texts);

    switch (page_.control) {
        case WhatsNewPage::Control::none: break;
        case WhatsNewPage::Control::appIconPicker: {
            // The picker gets a card around it here, whereas the notification control below is a
            // card itself.
            auto* card = new EditorialCard(14, this);
            auto* inner = new QVBoxLayout(card);
            inner->setContentsMargins(0, 0, 0, 0);
            inner->addWidget(new AppIconPickerView(nullptr, true, card));
            control_ = card;
            break;
        }
        case WhatsNewPage::Control::migrationNotificationToggle:
            control_ = new WhatsNewNotificationToggleCard({}, this);
            break;
    }
    // control_ stays null for a page without a control, and then nothing follows the texts.
    if (control_) column->addWidget(control_);
}

QWidget* WhatsNewPageView::stageContent(QWidget* parent) {
    using Kind = WhatsNewPage::Stage::Kind;
    const auto& stage = page_.stage;
    if (stage.kind == Kind::liveDemo) {
        // stage_ is set only on this path, so stage() returns null for films, pictures and the
        // fallback.
        stage_ = makeStage(stage.demo, parent);
        shows_ = StageShows::demonstration;
        return stage_;
    }
    // A video loops where motion is not reduced and its file is there;
    // otherwise its picture of the same name stands in for it.
    if (stage.kind == Kind::bundledVideo && !AppMotion::reduceMotion()) {
        // The file is looked for before the player is asked about, so a page whose film is absent
        // turns to its picture without a log entry.
        if (const auto video = WhatsNewImageLoader::resourcePath(stage.baseName, stage.subdirectory, effectiveLanguage(),
                                                                 resourcesPath_,
                                                                 WhatsNewImageLoader::supportedVideoExtensions())) {
            // Where films cannot be played here, no player is made: making
            // one would take the program down.
            if (const auto why = movie_playback::unavailableReason()) {
                logFilmNotPlayed(*why);
                return pictureContent(parent);
            }
            shows_ = StageShows::video;
            // The padded wrapper becomes content_, not the player inside it, so replacing the
            // content later removes both together.
            auto* padded = new QWidget(parent);
            auto* layout = new QVBoxLayout(padded);
            layout->setContentsMargins(8, 8, 8, 8);
            video_ = new LoopingVideoStageView(*video, padded);
            // The film can also fail after the page is built; until then video_ and shows_ say
            // that a film is showing.
            video_->setFailureHandler([this](const std::string& why) { giveWayToPicture(why); });
            layout->addWidget(video_);
            return padded;
        }
    }
    return pictureContent(parent);
}

QWidget* WhatsNewPageView::pictureContent(QWidget* parent) {
    const auto& stage = page_.stage;
    // The lookup uses picture extensions only, so for a film page named hero it finds hero.png and
    // passes over hero.mp4.
    if (auto image = WhatsNewImageLoader::image(stage.baseName, stage.subdirectory, effectiveLanguage(), resourcesPath_)) {
        shows_ = StageShows::image;
        return new FittedImage(*image, parent);
    }
    shows_ = StageShows::fallback;
    return new FallbackTile(stage.fallbackSymbol, stage.color, parent);
}

void WhatsNewPageView::giveWayToPicture(const std::string& why) {
    // video_ is cleared further down, so a second failure report from the same film ends here and
    // swaps nothing.
    if (!video_) return;
    logFilmNotPlayed(why);
    // Held separately because the next line overwrites content_, while the old widget is still
    // needed for the swap and its removal.
    QWidget* film = content_;
    content_ = pictureContent(container_);
    // replaceWidget hands the old layout item back to the caller, who has to delete it. The film
    // widget is not deleted with it.
    delete container_->layout()->replaceWidget(film, content_);
    // Cleared before the film goes, so video() never hands out a player that is waiting for
    // deletion.
    video_ = nullptr;
    film->hide();
    // This runs inside the player's own failure handler. Deleting the film at once would destroy
    // the player and the handler while they are still executing, so deletion waits for the event
    // loop and the film is merely hidden until then.
    film->deleteLater();
    // The new picture was created after the border and would cover it. The cast holds because the
    // constructor puts nothing but a StageFrame into container_.
    static_cast<StageFrame*>(container_)->raiseBorder();
}

}  // namespace moorwick
