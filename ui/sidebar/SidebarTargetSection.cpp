/*
 * Shows either a folder chooser or the chosen target with its title, path and buttons, depending
 * on whether directory_ is set. setDirectory and changes of the image controller both lead to
 * refresh, which switches between the two and stores the full texts; elide then cuts these to the
 * labels' widths, and does so again when a label is resized. What the user picks is not applied
 * here: the section only emits signals, and shows another target once setDirectory is called.
 */
#include "ui/sidebar/SidebarTargetSection.hpp"

#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/sidebar/DiskEjectionMenu.hpp"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace moorwick {
namespace {

QString targetSecondaryColor(Appearance appearance) {
    return QStringLiteral("color: %1;").arg(cssColor(SystemColors::secondaryLabel().resolve(appearance)));
}

}  // namespace

SidebarTargetSection::SidebarTargetSection(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    // The defaults are filled in before any control is built, because the pointers are
    // dereferenced for the ejection and image controls below.
    if (!services_.images) services_.images = &AppLibraryImageController::shared();
    if (!services_.ejection) services_.ejection = &DiskEjectionController::shared();
    if (!services_.operations) services_.operations = &AppOperationState::shared();
    setObjectName("targetSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 0, 6, 0);
    column->setSpacing(5);

    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    auto* heading = new QLabel(localizedText("目标存储"), this);
    heading->setFont(systemFont(11));
    themed_style::apply(heading, targetSecondaryColor);
    // Longer languages wrap the heading beside the image buttons rather than
    // lose its end.
    heading->setWordWrap(true);
    header->addWidget(heading, 1);
    // This set of image controls serves the state without a target; a second one sits beside the
    // target's title, and refresh leaves only one of them showing.
    headerImages_ = imageControls(false, this);
    header->addWidget(headerImages_);
    column->addLayout(header);

    choose_ = new QPushButton(QStringLiteral("+ ") + localizedText("选择文件夹"), this);
    choose_->setObjectName("chooseFolder");
    choose_->setFlat(true);
    choose_->setCursor(Qt::PointingHandCursor);
    choose_->setFont(systemFont(12, QFont::Medium));
    themed_style::apply(choose_, [](Appearance appearance) {
        return QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 7px; padding: 6px; }"
                              "QPushButton:hover { background: %3; }")
            .arg(cssColor(SystemColors::accent().resolve(appearance)),
                 cssColor(SystemColors::primary().withAlpha(0.055).resolve(appearance)),
                 cssColor(SystemColors::primary().withAlpha(0.09).resolve(appearance)));
    });
    column->addWidget(choose_);

    chosen_ = new QWidget(this);
    auto* chosen = new QVBoxLayout(chosen_);
    chosen->setContentsMargins(0, 0, 0, 0);
    chosen->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = new QLabel(chosen_);
    title_->setObjectName("targetTitle");
    title_->setFont(systemFont(13, QFont::Medium));
    // Ignored keeps the text's length out of the layout: a long name cannot widen the sidebar, and
    // the cut text set by elide does not change the label's width in turn.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title_->installEventFilter(this);
    titleRow->addWidget(title_, 1);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(2);
    eject_ = new DiskEjectionControls(*services_.ejection, *services_.operations, *services_.images,
                                      services_.ejectionOptions, chosen_);
    controls->addWidget(eject_);
    targetImages_ = imageControls(true, chosen_);
    controls->addWidget(targetImages_);
    titleRow->addLayout(controls);
    chosen->addLayout(titleRow);
    path_ = new QLabel(chosen_);
    path_->setObjectName("targetPath");
    path_->setFont(systemFont(11));
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path_->setContextMenuPolicy(Qt::CustomContextMenu);
    path_->installEventFilter(this);
    themed_style::apply(path_, targetSecondaryColor);
    chosen->addWidget(path_);
    column->addWidget(chosen_);

    connect(choose_, &QPushButton::clicked, this, &SidebarTargetSection::chooseRequested);
    connect(path_, &QLabel::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        // Taken from the tooltip because the label's own text may be cut, and copied before the
        // menu opens, so a refresh meanwhile does not change what the action copies.
        const QString path = path_->toolTip();
        menu.addAction(localizedText("复制路径"), this, [path] {
            QApplication::clipboard()->clear();
            QApplication::clipboard()->setText(path);
        });
        menu.exec(path_->mapToGlobal(at));
    });
    // The title is worked out from the controller's record as well as the directory, so a new
    // record needs a refresh too.
    connect(services_.images, &AppLibraryImageController::changed, this, &SidebarTargetSection::refresh);
    refresh();
}

// The options are copied at each call, so hasLocation and the callbacks of one set do not reach
// the other. The callbacks capture this, so the controls must not outlive the section; both
// callers pass a parent inside its widget tree.
AppLibraryImageControls* SidebarTargetSection::imageControls(bool hasLocation, QWidget* parent) {
    auto options = services_.imageOptions;
    options.hasLocation = hasLocation;
    options.chooseLocation = [this] { emit chooseRequested(); };
    options.useDirectory = [this](const std::string& folder) { emit useDirectoryRequested(QString::fromStdString(folder)); };
    return new AppLibraryImageControls(
        *services_.images, *services_.operations,
        [this](const std::string& library) { emit imageReady(QString::fromStdString(library)); }, std::move(options),
        parent);
}

void SidebarTargetSection::setDirectory(const std::optional<std::string>& directory) {
    directory_ = directory;
    refresh();
}

void SidebarTargetSection::refresh() {
    headerImages_->setVisible(!directory_);
    choose_->setVisible(!directory_);
    chosen_->setVisible(directory_.has_value());
    // This comes before the early return, so clearing the target also clears the path of the
    // ejection controls.
    eject_->setExternalPath(directory_);
    if (!directory_) return;
    QString name = QString::fromStdString(DiskEjectionMenu::targetTitle(*directory_, services_.images->record()));
    if (name.isEmpty()) name = QString::fromStdString(*directory_);
    // The full text is kept as a property because the label's text is overwritten with the cut
    // form. elide starts from the property each time, so a wider sidebar brings the lost
    // characters back.
    title_->setProperty("fullText", name);
    path_->setProperty("fullText", QString::fromStdString(*directory_));
    path_->setToolTip(displayedPath(QString::fromStdString(*directory_)));
    elide();
}

bool SidebarTargetSection::eventFilter(QObject* watched, QEvent* event) {
    // A resize of either label cuts both again. The event is still passed on, so the label handles
    // it as usual.
    if (event->type() == QEvent::Resize && (watched == title_ || watched == path_)) elide();
    return QWidget::eventFilter(watched, event);
}

// The sidebar's width is the user's: the target's name and path are cut in
// the middle to whatever width it has.
void SidebarTargetSection::elide() {
    for (QLabel* label : {title_, path_}) {
        const QString full = label->property("fullText").toString();
        // The floor of 40 keeps some text in a label that is very narrow or not laid out yet: a
        // width of 12 is cut as if it were 40.
        const int width = std::max(label->width(), 40);
        const QString shown = QFontMetrics(label->font()).elidedText(full, Qt::ElideMiddle, width);
        label->setText(label == path_ ? displayedPath(shown) : shown);
    }
}

}  // namespace moorwick
