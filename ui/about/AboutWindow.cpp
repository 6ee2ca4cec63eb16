/*
 * Builds the About window's content from two list models and keeps one controller for the process
 * that shows the window. The view lays out its whole body in one pass and repeats that pass when
 * the interface language changes, while a change in a list refills only that list's box. Loading
 * starts when the view is first shown, so the change handlers and the boxes they fill are in place
 * before a model can report. Addresses pass a web-address test before a click opens them. Closing
 * hides the window, and the next request shows the same one.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/about/AboutWindow.hpp"

#include "platform/workspace/Workspace.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "updates/AppUpdateAssets.hpp"
#include "updates/community/BundleVersion.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

namespace moorwick {

namespace about_links {

// Parsing must succeed and give a host before the scheme counts, so an address without a host
// fails whatever its scheme.
bool isWebAddress(const std::string& url) {
    const auto parsed = UpdateURL::parse(url);
    if (!parsed || parsed->host.empty()) return false;
    std::string scheme = parsed->scheme;
    // The scheme is compared in lower case, so "HTTPS" passes as "https" does. The cast matters
    // because tolower is undefined for negative char values.
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https";
}

std::string repositoryURL() { return UpdateSources::current().githubWebRoot + "/" + UpdateSources::repositoryOwner() + "/Moorwick"; }
std::string releasesURL() { return repositoryURL() + "/releases"; }
std::string licenseURL() { return repositoryURL() + "/blob/main/LICENSE"; }
std::string websiteURL() { return "https://quorlen.com/"; }

// Text that does not parse comes back unchanged, so the link still has a title.
std::string hostOf(const std::string& url) {
    const auto parsed = UpdateURL::parse(url);
    return parsed ? parsed->host : url;
}

// With 60 the result is 92, with 150 it stays 150, with 300 it is 220. Zero or less gives no
// value, and the caller then keeps the width it had.
std::optional<double> labelColumnWidth(double widest) {
    if (widest <= 0) return std::nullopt;
    return std::clamp(widest, 92.0, 220.0);
}

}  // namespace about_links

// Both parts are joined into one argument, so a translation can move the pair but not split it. A
// version of "2.6.0" without a build reads "2.6.0 (—)".
QString aboutVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    const std::string dash = "\xE2\x80\x94";
    return localizedTextFormat("Version %@", {shortVersion.value_or(dash) + " (" + build.value_or(dash) + ")"});
}

// The dots are removed wherever they stand in the text, not only at its end. The blanks are
// trimmed afterwards because removing the dots can expose one: "About Moorwick ..." first becomes
// "About Moorwick " and then loses its last blank.
QString aboutWindowTitle() {
    QString title = localizedText("关于 Moorwick...");
    title.remove(QStringLiteral("...")).remove(QChar(0x2026)).remove(QString(3, QChar(0x2832)));
    // Blanks, not line breaks, at either end.
    while (!title.isEmpty() && (title.front() == ' ' || title.front() == '\t')) title.remove(0, 1);
    while (!title.isEmpty() && (title.back() == ' ' || title.back() == '\t')) title.chop(1);
    return title;
}

namespace {

// The link colour, a little lighter in the dark appearance: the window's
// small link texts stay readable on its dark background.
const DynamicColor& linkColor() {
    static const DynamicColor c{SystemColors::link().light, QColor(100, 175, 255)};
    return c;
}

// A link that opens its address with the system's handler (web addresses
// only), in the link colour of the appearance it is drawn in.
class AboutLink : public QLabel {
public:
    AboutLink(const QString& title, std::string url, QWidget* parent) : QLabel(parent), title_(title), url_(std::move(url)) {
        setTextFormat(Qt::RichText);
        setFont(systemFont(13));
        setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        setProperty("moorwickURL", QString::fromStdString(url_));
        // QLabel does not open links by itself unless told to; it emits linkActivated instead.
        // That puts the address test here, at the moment of opening, for every link made by this
        // class, whether or not the caller tested the address before.
        connect(this, &QLabel::linkActivated, this, [](const QString& address) {
            if (about_links::isWebAddress(address.toStdString())) workspace::openURL(address.toStdString());
        });
        render();
    }

protected:
    // The colour is written into the label's HTML, so a new palette does not reach it until the
    // text is made again. The flag keeps a palette change that arrives during render() from
    // starting it a second time.
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && !rendering_) render();
    }

private:
    void render() {
        rendering_ = true;
        // Names and addresses can come from fetched lists, so both are escaped and any markup in
        // them shows as plain text. The three values go in through one arg() call, which leaves a
        // "%2" inside a name alone; chained calls would replace it.
        setText(QStringLiteral("<a href=\"%1\" style=\"text-decoration:none; color:%2;\">%3</a>")
                    .arg(QString::fromStdString(url_).toHtmlEscaped(), cssColor(linkColor().resolve(this)),
                         title_.toHtmlEscaped()));
        rendering_ = false;
    }
    // Kept because render() builds the text again from both at each palette change.
    QString title_;
    std::string url_;
    bool rendering_ = false;
};

QLabel* linkLabel(const QString& title, const std::string& url, QWidget* parent) { return new AboutLink(title, url, parent); }

// Entries in as many columns of at least 150 points as the width allows.
class AdaptiveGrid : public QWidget {
public:
    explicit AdaptiveGrid(QWidget* parent) : QWidget(parent), grid_(new QGridLayout(this)) {
        grid_->setContentsMargins(0, 0, 0, 0);
        grid_->setHorizontalSpacing(8);
        grid_->setVerticalSpacing(10);
    }
    void add(QWidget* entry) {
        entries_.push_back(entry);
        relayout();
    }
    const std::vector<QWidget*>& entries() const { return entries_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        relayout();
    }

private:
    // Places the entries row by row for the current width. Each column counts as 158: 150 for the
    // entry and 8 for the gap. A width of 576 gives 3 columns, and a width of 100 gives 0, raised
    // to 1 so that the divisions below stay valid.
    void relayout() {
        const int columns = std::max(1, width() / 158);
        // Most steps of a resize leave the column count as it was and end here. Comparing the
        // number of placed items lets add() through, since its new entry is not in the layout yet.
        if (columns == columns_ && grid_->count() == int(entries_.size())) return;
        columns_ = columns;
        // removeWidget only takes an entry out of the layout; the widget lives on as a child and
        // is placed again below.
        for (auto* e : entries_) grid_->removeWidget(e);
        for (size_t i = 0; i < entries_.size(); ++i)
            grid_->addWidget(entries_[i], int(i) / columns, int(i) % columns, Qt::AlignLeft | Qt::AlignTop);
        for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
    }
    QGridLayout* grid_;
    std::vector<QWidget*> entries_;
    int columns_ = 0;
};

QFrame* aboutDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    return line;
}

// A titled section: the heading, then its items 12 points apart.
QVBoxLayout* section(const char* title, QVBoxLayout* into, QWidget* parent) {
    auto* box = new QVBoxLayout();
    box->setSpacing(12);
    auto* heading = new ThemedLabel(localizedText(title), systemFont(13, QFont::DemiBold), SystemColors::primaryLabel(), parent);
    heading->setAccessibleDescription(QStringLiteral("heading"));
    box->addWidget(heading);
    into->addLayout(box);
    return box;
}

}  // namespace

// The order counts: rebuild() needs the scroll area, and the handlers must be set before
// showEvent() can start a load. The language follower comes last, when there is a body to replace.
AboutView::AboutView(std::unique_ptr<ContributorsViewModel> contributors, std::unique_ptr<SponsorsViewModel> sponsors,
                     QWidget* parent, BundleVersion version)
    : QWidget(parent), contributors_(std::move(contributors)), sponsors_(std::move(sponsors)), version_(std::move(version)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);
    contributors_->onChange = [this] { fillContributors(); };
    sponsors_->onChange = [this] { fillSponsors(); };
    rebuild();
    language_ = std::make_unique<LanguageFollower>([this] { rebuild(); });
}

// The handlers capture this view, and the models are destroyed only after this body has run.
// Clearing them first keeps a model from calling into a view that is half gone.
AboutView::~AboutView() {
    contributors_->onChange = nullptr;
    sponsors_->onChange = nullptr;
}

void AboutView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first appearance starts loading.
    contributors_->loadIfNeeded();
    sponsors_->loadIfNeeded();
}

// Makes a new body with every text in the current language, then swaps it in. The models and the
// version are members of the view, so a language change loads nothing again and states the same
// version.
void AboutView::rebuild() {
    // Read before the old body goes. On the first call there is no body yet, and the position is
    // 0.
    const int scrolled = scroll_->widget() ? scroll_->verticalScrollBar()->value() : 0;
    auto* body = new QWidget();
    body->setLayoutDirection(interfaceLayoutDirection());
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(24);

    // The header.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 8, 0, 8);
    header->setSpacing(20);
    auto* icon = new MoorwickBrandIconView(nullptr, body);
    icon->setFixedSize(80, 80);
    header->addWidget(icon);
    auto* names = new QVBoxLayout();
    names->setSpacing(6);
    names->addWidget(new ThemedLabel(QStringLiteral("Moorwick"), systemFont(26, QFont::Bold), SystemColors::primaryLabel(), body));
    names->addWidget(new ThemedLabel(localizedText("macOS 应用迁移工具"), systemFont(13, QFont::DemiBold),
                                     SystemColors::secondaryLabel(), body));
    names->addWidget((new ThemedLabel(aboutVersionText(version_.shortVersion, version_.build), systemFont(13),
                                      SystemColors::secondaryLabel(), body))
                         ->selectable());
    header->addLayout(names, 1);
    column->addLayout(header);
    column->addWidget(aboutDivider(body));

    // The project and its links, their labels in one column.
    auto* project = section("项目", column, body);
    project->addWidget((new ThemedLabel(localizedText("将应用和数据迁移到外部存储，保留本地入口，释放磁盘空间。"),
                                        systemFont(13), SystemColors::secondaryLabel(), body))
                           ->wrapping());
    struct Row {
        const char* label;
        QString title;
        std::string url;
    };
    // The language is read at each rebuild, so the address follows a change of language along with
    // the texts.
    const std::string docs = DocumentationLink::homeURL(DocumentationLink::currentLanguage());
    const Row rows[] = {
        {textKey("项目地址"), localizedText("GitHub 上的 Moorwick"), about_links::repositoryURL()},
        {textKey("官方网站"), QString::fromStdString(about_links::hostOf(about_links::websiteURL())), about_links::websiteURL()},
        {textKey("用户文档"), QString::fromStdString(about_links::hostOf(DocumentationLink::baseURL())), docs},
        {textKey("发布"), QStringLiteral("GitHub Releases"), about_links::releasesURL()},
    };
    auto* links = new QVBoxLayout();
    links->setSpacing(9);
    std::vector<ThemedLabel*> labels;
    double widest = 0;
    for (const auto& row : rows) {
        auto* line = new QHBoxLayout();
        line->setSpacing(16);
        auto* label = (new ThemedLabel(localizedText(row.label), systemFont(13), SystemColors::secondaryLabel(), body))->wrapping();
        // Measured from the translated text in the label's own font, with 2 points to spare so
        // that the widest label is not wrapped by rounding.
        widest = std::max(widest, double(label->fontMetrics().horizontalAdvance(label->text())) + 2);
        labels.push_back(label);
        line->addWidget(label, 0, Qt::AlignTop);
        line->addWidget(linkLabel(row.title, row.url, body), 1, Qt::AlignTop);
        links->addLayout(line);
    }
    // The labels can share a width only once all are measured, which is why this is a second pass.
    if (const auto width = about_links::labelColumnWidth(widest)) linkLabelWidth_ = *width;
    for (auto* label : labels) {
        // The shared minimum lines the links up in one column. As the width is at most 220, the
        // maximum always comes out as 220: a label measuring 300 gets a column of 220 and wraps
        // inside it.
        label->setMinimumWidth(int(linkLabelWidth_));
        label->setMaximumWidth(std::max(int(linkLabelWidth_), 220));
    }
    project->addLayout(links);
    column->addWidget(aboutDivider(body));

    auto* people = section("项目贡献者", column, body);
    contributorsGrid_ = new QWidget(body);
    // A layout made with a widget as its parent installs itself there; the fill methods fetch it
    // again through layout().
    new QVBoxLayout(contributorsGrid_);
    contributorsGrid_->layout()->setContentsMargins(0, 0, 0, 0);
    people->addWidget(contributorsGrid_);
    column->addWidget(aboutDivider(body));

    auto* supporters = section("赞助者", column, body);
    sponsorsBox_ = new QWidget(body);
    new QVBoxLayout(sponsorsBox_);
    sponsorsBox_->layout()->setContentsMargins(0, 0, 0, 0);
    sponsorsBox_->layout()->setSpacing(12);
    supporters->addWidget(sponsorsBox_);
    column->addWidget(aboutDivider(body));

    auto* legal = section("版权与许可", column, body);
    legal->addWidget(new ThemedLabel(QStringLiteral("© 2026 Quorlen. All rights reserved."), systemFont(13),
                                     SystemColors::secondaryLabel(), body));
    legal->addWidget(linkLabel(QStringLiteral("MIT License"), about_links::licenseURL(), body));
    legal->addWidget(linkLabel(localizedText("开放源代码许可证"), DocumentationLink::pageURL("licenses"), body));
    legal->addWidget(linkLabel(localizedText("隐私政策"), DocumentationLink::pageURL("privacy"), body));
    column->addStretch(1);

    // The scroll area takes ownership of the new body and deletes the one before it, with its
    // links, grid and boxes. The body has its layout by now, as setWidget() expects. The two box
    // pointers already refer to the new body, so the fills below must not run before them.
    scroll_->setWidget(body);
    fillContributors();
    fillSponsors();
    scroll_->verticalScrollBar()->setValue(scrolled);
}

// Runs for each rebuild and each change of the list, so it starts by emptying the box. The list of
// shown names is cleared and refilled in the same loop as the grid, which keeps the two equal,
// skipped entries included.
void AboutView::fillContributors() {
    auto* layout = contributorsGrid_->layout();
    // takeAt() hands over the layout item but leaves its widget a child of the box, so both have
    // to be deleted.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* grid = new AdaptiveGrid(contributorsGrid_);
    shownContributors_.clear();
    for (const auto& c : contributors_->contributors()) {
        // Only a web address becomes an entry: the list comes from outside.
        if (!about_links::isWebAddress(c.url)) continue;
        auto* entry = linkLabel(QString::fromStdString(c.name), c.url, grid);
        entry->setObjectName(QString::fromStdString(c.github));
        grid->add(entry);
        shownContributors_.push_back(c.github);
    }
    layout->addWidget(grid);
}

// Called while loading as well as after it: the progress sign appears only in the first case, the
// grid and the sponsoring link in both.
void AboutView::fillSponsors() {
    auto* layout = sponsorsBox_->layout();
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (sponsors_->isLoading()) {
        auto* progress = new ActivityIndicator(16, sponsorsBox_);
        progress->setObjectName("sponsorsProgress");
        layout->addWidget(progress);
    }
    auto* grid = new AdaptiveGrid(sponsorsBox_);
    grid->setObjectName("sponsorsGrid");
    shownSponsors_.clear();
    for (const auto& s : sponsors_->sponsors()) {
        // A sponsor without a profile address is still listed, as plain text instead of a link.
        const auto url = s.profileURL();
        QWidget* entry = url ? static_cast<QWidget*>(linkLabel(QString::fromStdString(s.name), *url, grid))
                             : new ThemedLabel(QString::fromStdString(s.name), systemFont(13), SystemColors::primaryLabel(), grid);
        entry->setProperty("moorwickSponsor", QString::fromStdString(s.name));
        grid->add(entry);
        shownSponsors_.push_back(s.name);
    }
    layout->addWidget(grid);
    layout->addWidget(linkLabel(localizedText("赞助 Moorwick"), DocumentationLink::pageURL("sponsor"), sponsorsBox_));
}

// Looks for the widget by the name fillSponsors() gives it. The old contents are deleted at once
// there, so this turns false with the first fill after loading has ended.
bool AboutView::showsSponsorsProgress() const { return sponsorsBox_->findChild<QWidget*>("sponsorsProgress") != nullptr; }

namespace {

// The window: closing only hides it, so its view and lists survive to the next time.
// It closes from the keyboard as the program's other small windows do: the
// platform's close-window key, and Escape.
class AboutWindow : public QWidget {
public:
    AboutWindow() : QWidget(nullptr, Qt::Window) {
        connect(new QShortcut(QKeySequence::Close, this), &QShortcut::activated, this, &QWidget::close);
        connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
    }

protected:
    // An ignored close event tells Qt to leave the window alone, so hiding is done by hand. Both
    // shortcuts go through close() and arrive here too; a caller of close() gets false.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        hide();
    }
};

}  // namespace

// Made on the first call, so the application object must exist by then. The controller is held by
// a plain static pointer, so it is not destroyed with the static objects at exit, when Qt may
// already be gone.
AboutWindowController& AboutWindowController::shared() {
    static AboutWindowController* controller =
        new AboutWindowController(std::make_unique<ContributorsViewModel>(), std::make_unique<SponsorsViewModel>());
    return *controller;
}

AboutWindowController::AboutWindowController(std::unique_ptr<ContributorsViewModel> contributors,
                                             std::unique_ptr<SponsorsViewModel> sponsors, BundleVersion version)
    : window_(new AboutWindow()) {
    window_->setObjectName("AboutWindow");
    window_->resize(640, 760);
    window_->setMinimumSize(520, 480);
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new AboutView(std::move(contributors), std::move(sponsors), window_, std::move(version));
    layout->addWidget(view_);
    window_->setWindowTitle(aboutWindowTitle());
    // Half of 640 by 760 is 320 by 380, so the window is centred in the part of the screen left
    // free by the menu bar and the Dock. With a centre at (720, 450) its corner lands at (400,
    // 70).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window_->move(screen->availableGeometry().center() - QPoint(320, 380));
    // The title follows the language, also while the window is hidden.
    QPointer<QWidget> window = window_;
    title_ = std::make_unique<LanguageFollower>([window] {
        if (window) window->setWindowTitle(aboutWindowTitle());
    });
}

// The follower goes first, so no language change can reach a window being deleted. The view is the
// window's child and goes with it; if the window is gone already, the pointer is null and the
// delete does nothing.
AboutWindowController::~AboutWindowController() {
    title_.reset();
    delete window_.data();
}

// showNormal() is needed for a minimized window because show() keeps the minimized state. Raising
// orders the window in front, and activating gives it the keyboard.
void AboutWindowController::present() {
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace moorwick
