/*
 * Builds the lookup sheet and runs three background jobs for it: listing the stored records,
 * evaluating the query and clearing the store. The first two write into a shared result object
 * that their completions move into records_ or outcome_, and render() then turns that state into
 * visible texts and enabled buttons. A finished clearing starts a new listing, and a finished
 * listing starts a lookup. The jobs share alive_, which silences completions once the sheet is
 * destroyed, and pending_, which counts the jobs still out; generation_ belongs to lookups alone
 * and lets the newest one win.
 */
#include "ui/settings/DiagnosticTokenLookupDialog.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/workspace/Workspace.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/DialogBulletRow.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {
namespace {

QFrame* lookupSheetDivider(QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    // A plain QFrame line is drawn in the colour of the foreground role, so this choice is what
    // keeps the divider fainter than text.
    divider->setForegroundRole(QPalette::Midlight);
    return divider;
}

// The result card: a quiet rounded surface.
class ResultCard : public QWidget {
public:
    explicit ResultCard(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The half-unit inset centres the one-unit border inside the widget; on the bare rectangle
        // its outer half would be clipped. A card 100 wide gets an outline running from 0.5 to
        // 99.5.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // Both colours are resolved during painting, so a repaint after a change of appearance
        // picks up the new ones with nothing stored here.
        p.fillPath(shape, SystemColors::primary().withAlpha(0.035).resolve(this));
        p.setPen(QPen(SystemColors::primary().withAlpha(0.12).resolve(this), 1));
        p.drawPath(shape);
    }
};

// The middle of the sheet, between its title and its buttons: as tall as
// its texts need up to a bound, scrolling beyond it, so that a long result
// neither pushes the buttons out of the panel nor the panel past the window.
class BoundedSheetBody : public FittingScrollArea {
public:
    static constexpr int maximumHeight = 430;
    explicit BoundedSheetBody(QWidget* parent) : FittingScrollArea(parent) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // Asks for the content's height up to the bound: content needing 300 gives 300, content
    // needing 600 gives 430 and the rest scrolls.
    QSize sizeHint() const override {
        return {FittingScrollArea::sizeHint().width(), std::min(neededHeight(), maximumHeight)};
    }
    // The floor that lets a small window squeeze the body: 120 for tall content, but only 80 when
    // the content itself needs 80. The zero width leaves the width to the sheet, which fixes its
    // own.
    QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), 120)}; }

protected:
    // The content's new height is the sheet's business: it refits.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The base class may change the content's minimum height while it handles the event, so
        // the height is measured on both sides of the call. The layout is invalidated only on a
        // real difference, which also keeps a relayout from triggering itself without end.
        const int before = neededHeight();
        const bool handled = FittingScrollArea::eventFilter(watched, event);
        if (neededHeight() != before) updateGeometry();
        return handled;
    }
    // A new width can rewrap the texts and so change the height they need; the same
    // before-and-after comparison reports it to the sheet's layout.
    void resizeEvent(QResizeEvent* event) override {
        const int before = neededHeight();
        FittingScrollArea::resizeEvent(event);
        if (neededHeight() != before) updateGeometry();
    }

private:
    // Relies on the scroll area keeping the content's minimum height equal to what its texts need.
    // Gives 0 as long as no content is set, so the hints above also work on an empty body.
    int neededHeight() const { return widget() ? widget()->minimumHeight() : 0; }
};

QFont monospaced(double size) {
    QFont f = systemFont(size);
    f.setFamilies({QStringLiteral("monospace")});
    // The style hint lets Qt pick another fixed-width font when the family name finds no match.
    f.setStyleHint(QFont::Monospace);
    return f;
}

}  // namespace

// The sheet reaches the disk, the file viewer and the clipboard through these members only, so a
// test can pass its own. A replacement must fill in each of them, because the sheet calls them
// without checking for an empty function.
DiagnosticTokenLookupSheetView::Services DiagnosticTokenLookupSheetView::Services::standard() {
    Services s;
    s.run = runInBackground;
    s.homeDirectory = user_paths::home();
    s.presence = token_lookup::lstatPresence;
    s.reveal = [](const std::string& path) { revealInFileViewer({path}); };
    s.copy = [](const std::string& text) {
        QApplication::clipboard()->clear();
        QApplication::clipboard()->setText(QString::fromStdString(text));
    };
    return s;
}

std::string DiagnosticTokenLookupSheetView::documentationURL() {
    return DocumentationLink::pageURL("principles/logging", std::string("token-lookup"));
}

// Static and free of sheet state, so the request can be examined without a sheet. Only the
// destructive action carries onConfirm; cancelling runs an empty function and leaves the records
// alone.
WarningSheetRequest DiagnosticTokenLookupSheetView::makeClearRecordsRequest(std::function<void()> onConfirm) {
    WarningSheetRequest r;
    r.title = localized("确定要清除所有本机脱敏对照记录吗？");
    r.icon = "trash.fill";
    r.tint = "red";
    r.intro = localized("本机脱敏对照记录清除后无法恢复：");
    // Each bullet gets a fresh random id, so the two can be told apart whatever their texts are.
    r.bullets.push_back(WarningBullet{uuid_text::random(), "magnifyingglass", localized("清除后将无法通过本机查找历史诊断包中的脱敏代号")});
    r.bullets.push_back(WarningBullet{uuid_text::random(), "doc.text", localized("不会影响已导出的诊断包，也不会删除本地日志文件")});
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    r.actions.push_back({localized("清除本机对照记录"), WarningActionStyle::destructive, false, false, false, std::move(onConfirm)});
    return r;
}

DiagnosticTokenLookupSheetView::DiagnosticTokenLookupSheetView(std::shared_ptr<DiagnosticRedactionMapStore> store,
                                                               std::function<void()> onClose, Services services,
                                                               QWidget* parent)
    : QWidget(parent), store_(std::move(store)), onClose_(std::move(onClose)), services_(std::move(services)) {
    setObjectName("tokenLookupSheet");
    setFixedWidth(sheetWidth);
    setFont(AppDialogTypography::body());
    setLayoutDirection(interfaceLayoutDirection());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(new SymbolLabel("magnifyingglass.circle.fill", SystemColors::accent(), 22, this));
    header->addWidget(new ThemedLabel(localizedText("查找脱敏代号"), AppDialogTypography::title(), SystemColors::primaryLabel(), this),
                      1);
    layout->addLayout(header);
    layout->addSpacing(14);
    layout->addWidget(lookupSheetDivider(this));

    auto* body = new BoundedSheetBody(this);
    body->setObjectName("sheetBody");
    // Most rows below are created with the sheet as parent; Qt moves them under bodyContent when
    // their layout becomes part of `area`, and that is what makes them scroll with the body.
    auto* bodyContent = new QWidget(body);
    auto* area = new QVBoxLayout(bodyContent);
    area->setContentsMargins(0, 16, 0, 16);
    area->setSpacing(14);
    area->addWidget((new ThemedLabel(localizedText("粘贴诊断包里的代号（如 <item_3f8a>）或整行脱敏路径，对照本机记录还原真实路径。"),
                                     AppDialogTypography::body(), SystemColors::primaryLabel(), this))
                        ->wrapping());
    auto* bullets = new QVBoxLayout();
    bullets->setSpacing(8);
    bullets->addWidget(dialogBulletRow("lock.shield", localizedText("对照表仅以私有权限保存在本机，绝不包含在导出的诊断包中"), this));
    bullets->addWidget(dialogBulletRow("clock.arrow.circlepath",
                                       localizedText("默认优先匹配最新导出批次，本机最多保留最近 10 份默认脱敏记录"), this));
    area->addLayout(bullets);
    auto* docs = new SettingsLink(localizedText("详情请参阅文档") + QStringLiteral("  ↗"), AppDialogTypography::body(), this);
    docs->setToolTip(QString::fromStdString(documentationURL()));
    connect(docs, &QPushButton::clicked, this, [] { workspace::openURL(documentationURL()); });
    area->addWidget(docs, 0, Qt::AlignLeading);
    area->addSpacing(2);
    area->addWidget(lookupSheetDivider(this));
    area->addSpacing(2);
    auto* query = new QVBoxLayout();
    query->setSpacing(10);
    std::vector<QLabel*> captions;
    // Adds one caption and control row and remembers the caption, since the common width can be
    // set only after both rows exist. It captures locals by reference and must not be kept beyond
    // the constructor.
    auto labelled = [&](const char* label, QWidget* control) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* text = new QLabel(localizedText(label), this);
        captions.push_back(text);
        row->addWidget(text);
        row->addWidget(control, 1);
        query->addLayout(row);
    };
    batch_ = new QComboBox(this);
    batch_->setAccessibleName(localizedText("导出批次"));
    // `activated` reports choices by the user only, so refilling the list in reloadRecords() does
    // not start a lookup through this connection.
    connect(batch_, &QComboBox::activated, this, [this] { lookUp(); });
    labelled("导出批次", batch_);
    query_ = new QLineEdit(this);
    query_->setPlaceholderText(localizedText("粘贴代号或整行脱敏路径…"));
    // `textChanged` also fires for changes made by code, which is why clearRecords() blocks the
    // field's signals before emptying it.
    connect(query_, &QLineEdit::textChanged, this, [this] { lookUp(); });
    labelled("脱敏代号或路径", query_);
    // The captions share one column, as wide as the longest of them in this language.
    int captionWidth = 96;
    // The widest caption has to be known before any is fixed, hence two passes. Captions wanting
    // 70 and 130 both get 130; captions wanting 70 and 90 both get the minimum of 96.
    for (QLabel* caption : captions) captionWidth = std::max(captionWidth, caption->sizeHint().width());
    for (QLabel* caption : captions) caption->setFixedWidth(captionWidth);
    area->addLayout(query);

    auto* card = new ResultCard(this);
    card->setObjectName("resultCard");
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(12, 12, 12, 12);
    lines->setSpacing(8);
    lines->addWidget(new ThemedLabel(localizedText("还原结果"), systemFont(11, QFont::DemiBold), SystemColors::secondaryLabel(), card));
    status_ = (new ThemedLabel(QString(), systemFont(11.5), SystemColors::secondaryLabel(), card))->wrapping();
    status_->setObjectName("lookupStatus");
    lines->addWidget(status_);
    primary_ = (new ThemedLabel(QString(), monospaced(12.5), SystemColors::primaryLabel(), card))->wrapping()->selectable();
    primary_->setObjectName("lookupPrimary");
    lines->addWidget(primary_);
    details_ = (new ThemedLabel(QString(), monospaced(11), SystemColors::secondaryLabel(), card))->wrapping()->selectable();
    details_->setObjectName("lookupDetails");
    lines->addWidget(details_);
    missing_ = (new ThemedLabel(localizedText("该路径当前不存在，文件可能已被移动或删除。"), systemFont(11.5), SystemColors::orange(), card))
                   ->wrapping();
    lines->addWidget(missing_);
    auto* cardButtons = new QHBoxLayout();
    cardButtons->setContentsMargins(0, 2, 0, 0);
    cardButtons->setSpacing(8);
    reveal_ = new StyledButton(localizedText("在 Finder 中显示"), StyledButton::Look::bordered, card);
    connect(reveal_, &QPushButton::clicked, this, [this] {
        // Reads outcome_ at the moment of the click, so the button acts on the result now shown
        // and not on the one current when it was connected. The checks repeat the condition under
        // which render() enables it, as the path is dereferenced here.
        if (outcome_.selection && outcome_.selection->revealPath) services_.reveal(*outcome_.selection->revealPath);
    });
    copy_ = new StyledButton(localizedText("复制"), StyledButton::Look::bordered, card);
    connect(copy_, &QPushButton::clicked, this, [this] {
        // Copies from the outcome and not from the label, so the clipboard gets the path as
        // stored, whatever the wrapping on screen.
        if (outcome_.selection && !outcome_.selection->primaryText.empty()) services_.copy(outcome_.selection->primaryText);
    });
    cardButtons->addWidget(reveal_);
    cardButtons->addWidget(copy_);
    cardButtons->addStretch();
    lines->addLayout(cardButtons);
    area->addWidget(card);
    // Room the sheet is given beyond its content stays below the result, not between the title's lines.
    area->addStretch(1);
    body->setContent(bodyContent);
    // The stretch gives spare height to the body alone; the header and the button bar keep their
    // natural size.
    layout->addWidget(body, 1);
    layout->addWidget(lookupSheetDivider(this));

    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(0, 14, 0, 0);
    bar->setSpacing(12);
    clear_ = new StyledButton(localizedText("清除本机对照记录"), StyledButton::Look::bordered, this);
    connect(clear_, &QPushButton::clicked, this, [this] {
        // Nothing is cleared on this click: it only puts up the confirmation. The request holds a
        // QPointer, so a confirmation answered after the sheet is gone does nothing.
        confirmation_->setRequest(makeClearRecordsRequest([self = QPointer<DiagnosticTokenLookupSheetView>(this)] {
            if (self) self->clearRecords();
        }));
    });
    bar->addWidget(clear_);
    bar->addStretch();
    close_ = new StyledButton(localizedText("关闭"), StyledButton::Look::prominent, this);
    connect(close_, &QPushButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    bar->addWidget(close_);
    layout->addLayout(bar);
    confirmation_ = std::make_unique<WarningSheetHost>(this);
    // Must stay last: reloadRecords() calls render() before it returns, and render() touches the
    // labels, fields and buttons created above.
    reloadRecords();
}

// Completions hold their own reference to this flag, so it outlives the sheet. They test it before
// touching any member, which makes a job that finishes late harmless to the destroyed widget.
DiagnosticTokenLookupSheetView::~DiagnosticTokenLookupSheetView() { *alive_ = false; }

void DiagnosticTokenLookupSheetView::reloadRecords() {
    ++pending_;
    auto listed = std::make_shared<std::vector<DiagnosticRedactionMapRecord>>();
    auto store = store_;
    // The background part captures the store and the result vector, never `this`, so the sheet may
    // be closed while the store is being read.
    services_.run([store, listed] { *listed = store->listRecords(); },
                  [this, alive = alive_, listed] {
                      if (!*alive) return;
                      // Every job adds one to pending_ when it starts and takes one off here, so
                      // isLoading() turns false only after the last one out has reported.
                      --pending_;
                      records_ = std::move(*listed);
                      const QSignalBlocker block(batch_);
                      batch_->clear();
                      // The entry for all records takes index 0 and carries no data; lookUp()
                      // relies on that position to tell it from a single export.
                      batch_->addItem(localizedText("全部本机记录（优先匹配最新）"));
                      // The label adds the creation time for the reader, while the item's data
                      // keeps the bare export id that the lookup needs.
                      for (const auto& record : records_)
                          batch_->addItem(QString::fromStdString(record.exportID + " (" + record.createdAt + ")"),
                                          QString::fromStdString(record.exportID));
                      // The old outcome may refer to records that are gone, so the query is
                      // evaluated again. This also raises generation_, which discards lookups
                      // started against the previous list.
                      lookUp();
                  });
    // Runs without waiting for the listing: on first opening records_ is still empty, so the
    // controls start out disabled.
    render();
}

void DiagnosticTokenLookupSheetView::lookUp() {
    // Each keystroke starts a fresh lookup off the interface thread; only the newest one is shown.
    const uint64_t generation = ++generation_;
    ++pending_;
    // The widgets and members are read here, on the interface thread; the job gets copies and
    // never looks at the sheet itself.
    const bool hasRecords = !records_.empty();
    const std::string query = query_->text().toStdString();
    std::optional<std::string> preferred;
    // Index 0 means all records and -1 an empty list; both leave `preferred` unset. Only a real
    // export passes its id on.
    if (batch_->currentIndex() > 0) preferred = batch_->currentData().toString().toStdString();
    auto result = std::make_shared<token_lookup::Outcome>();
    auto store = store_;
    auto home = services_.homeDirectory;
    auto presence = services_.presence;
    services_.run([store, hasRecords, query, preferred, home, presence, result] {
                      *result = token_lookup::evaluate(*store, hasRecords, query, preferred, home, presence);
                  },
                  [this, alive = alive_, generation, result] {
                      if (!*alive) return;
                      --pending_;
                      // Typing two characters quickly starts, say, lookups 5 and 6. When 5
                      // reports, generation_ is already 6, so its result is dropped, whichever of
                      // the two finishes first. pending_ is lowered before this test, because a
                      // dropped lookup has ended too.
                      if (generation != generation_) return;
                      outcome_ = std::move(*result);
                      render();
                  });
}

// Leaves records_ untouched until the store has been cleared and read again, so the list shows
// what the store really holds afterwards. The store is kept alive by the job's own shared pointer.
void DiagnosticTokenLookupSheetView::clearRecords() {
    auto store = store_;
    ++pending_;
    services_.run([store] { store->clearAll(); },
                  [this, alive = alive_] {
                      if (!*alive) return;
                      --pending_;
                      // Without the blocker, emptying the field would start a lookup against the
                      // old records_; reloadRecords() brings its own once the new list is in.
                      const QSignalBlocker block(query_);
                      query_->clear();
                      batch_->setCurrentIndex(0);
                      reloadRecords();
                  });
}

// Safe to repeat at any time, since it derives every widget state from records_ and outcome_ and
// changes neither.
void DiagnosticTokenLookupSheetView::render() {
    const bool hasRecords = !records_.empty();
    batch_->setEnabled(hasRecords);
    query_->setEnabled(hasRecords);
    clear_->setEnabled(hasRecords);
    status_->setText(QString::fromStdString(outcome_.status));
    status_->setDynamicColor(outcome_.isErrorStatus ? SystemColors::orange() : SystemColors::secondaryLabel());
    // A selection can exist with an empty text, so both are tested; the same flag then governs the
    // label and the copy button.
    const bool primary = outcome_.selection && !outcome_.selection->primaryText.empty();
    primary_->setVisible(primary);
    primary_->setText(primary ? QString::fromStdString(outcome_.selection->primaryText) : QString());
    QStringList lines;
    for (const auto& detail : outcome_.detailLines()) lines << QString::fromStdString(detail);
    details_->setVisible(!lines.isEmpty());
    details_->setText(lines.join(QLatin1Char('\n')));
    // Independent of the path above it: a restored path that no longer exists stays visible and
    // can still be copied, with this note below.
    missing_->setVisible(outcome_.selection && outcome_.selection->isPrimaryMissing);
    // Follows revealPath and not the primary text, so a result may be copyable without being
    // revealable.
    reveal_->setEnabled(outcome_.selection && outcome_.selection->revealPath.has_value());
    copy_->setEnabled(primary);
}

QString DiagnosticTokenLookupSheetView::statusText() const { return status_->text(); }
// isVisibleTo() asks whether the label would show if the sheet did, so the answer is right even
// before the sheet is on screen. A hidden label reads as empty.
QString DiagnosticTokenLookupSheetView::primaryText() const { return primary_->isVisibleTo(this) ? primary_->text() : QString(); }
QString DiagnosticTokenLookupSheetView::detailText() const { return details_->isVisibleTo(this) ? details_->text() : QString(); }
bool DiagnosticTokenLookupSheetView::showsMissingNote() const { return missing_->isVisibleTo(this); }

void DiagnosticTokenLookupDialog::present(std::shared_ptr<DiagnosticRedactionMapStore> store,
                                          DiagnosticTokenLookupSheetView::Services services) {
    if (!AppModalPanel::canPresent()) return;
    AppModalPanel::present(
        localizedText("查找脱敏代号"), DiagnosticTokenLookupSheetView::sheetWidth, 220, modal_response::ok,
        [store, services](AppModalPanel::Finish finish) {
            // The sheet knows nothing of the panel: its close button only calls onClose, which
            // here ends the modal session. The response is ignored, as the sheet has done its work
            // by itself.
            return new DiagnosticTokenLookupSheetView(store, [finish] { finish(modal_response::ok); }, services);
        },
        [](ModalResponse) {});
}

}  // namespace moorwick
