#pragma once
// The sheet in which a redaction token, or a whole redacted path line, that
// a maintainer points out is turned back into the real path from this
// Mac's redaction maps: the restored path, whether it is still there, the
// way to reveal or copy it, and the clearing of all local maps. Every
// lookup (reading the maps, asking the restored paths) runs off the
// interface thread; a result that a newer keystroke replaced is dropped.
#include "core/diagnostics/DiagnosticTokenLookup.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace moorwick {

class ThemedLabel;
class WarningSheetHost;

class DiagnosticTokenLookupSheetView : public QWidget {
public:
    static constexpr int sheetWidth = 540;
    struct Services {
        BackgroundRunner run;
        std::string homeDirectory;
        token_lookup::PresenceQuery presence;
        std::function<void(const std::string& path)> reveal;
        std::function<void(const std::string& text)> copy;
        // The program's own.
        static Services standard();
    };

    DiagnosticTokenLookupSheetView(std::shared_ptr<DiagnosticRedactionMapStore> store, std::function<void()> onClose,
                                   Services services = Services::standard(), QWidget* parent = nullptr);
    ~DiagnosticTokenLookupSheetView() override;

    const std::vector<DiagnosticRedactionMapRecord>& records() const { return records_; }
    bool isLoading() const { return pending_ > 0; }
    const token_lookup::Outcome& outcome() const { return outcome_; }
    QComboBox* batchChoice() const { return batch_; }
    QLineEdit* queryField() const { return query_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* closeButton() const { return close_; }
    QString statusText() const;
    QString primaryText() const;
    QString detailText() const;
    bool showsMissingNote() const;
    // The clearing confirmation while it is up.
    WarningSheetHost* confirmation() const { return confirmation_.get(); }

    static WarningSheetRequest makeClearRecordsRequest(std::function<void()> onConfirm);
    static std::string documentationURL();

private:
    void reloadRecords();
    void lookUp();
    void render();
    void clearRecords();

    std::shared_ptr<DiagnosticRedactionMapStore> store_;
    std::function<void()> onClose_;
    Services services_;
    std::vector<DiagnosticRedactionMapRecord> records_;
    token_lookup::Outcome outcome_;
    uint64_t generation_ = 0;
    int pending_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<WarningSheetHost> confirmation_;

    QComboBox* batch_;
    QLineEdit* query_;
    ThemedLabel* status_;
    ThemedLabel* primary_;
    ThemedLabel* details_;
    ThemedLabel* missing_;
    QPushButton* reveal_;
    QPushButton* copy_;
    QPushButton* clear_;
    QPushButton* close_;
};

class DiagnosticTokenLookupDialog {
public:
    // Shows the sheet in the modal panel; nothing when a panel or modal window is up.
    static void present(std::shared_ptr<DiagnosticRedactionMapStore> store,
                        DiagnosticTokenLookupSheetView::Services services = DiagnosticTokenLookupSheetView::Services::standard());
};

}  // namespace moorwick
