#pragma once
// The search-exclusion sheet: the applications of the external folder in
// two columns, those already kept out of the search index and those not
// yet, and one button that processes every remaining one. A thin view over
// the two operations its creator gives: `load` fills it once when it comes
// on screen, `process` runs at the button and answers the new report.
#include "apps/model/AppItem.hpp"

#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QLayout;
class QPushButton;
class QVBoxLayout;

namespace moorwick {

class SymbolLabel;

class SearchExclusionSheet : public QDialog {
    Q_OBJECT
public:
    // An operation answers its report later, on the interface thread.
    using Operation = std::function<void(std::function<void(AppSearchExclusionReport)> answer)>;

    SearchExclusionSheet(Operation load, Operation process, QWidget* parent = nullptr);

    bool isLoading() const { return isLoading_; }
    bool isProcessing() const { return isProcessing_; }
    const std::optional<AppSearchExclusionReport>& report() const { return report_; }
    // Shows a report as if an operation had answered it (sample screens).
    void showReport(std::optional<AppSearchExclusionReport> report, bool loading, bool processing);

    QPushButton* processButton() const { return process_; }
    QPushButton* closeButton() const { return close_; }
    QString statusText() const;
    // The texts a column shows: its entries' names, or its empty state's title.
    QStringList columnTexts(bool completed) const;

    // The shown name of an entry: without a trailing ".app".
    static std::string shownName(const std::string& name);
    // Whether the button has anything to do for the report.
    static bool hasWork(const AppSearchExclusionReport& report);

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    QLayout* buildHeader();
    QWidget* buildExplanation();
    QWidget* buildStatus();
    QWidget* buildColumns();
    QWidget* buildColumn(int index);
    QLayout* buildFooter();
    void connectSignals();
    void startProcessing();
    void refresh();
    void fitHeight();
    void fillColumn(bool completed);

    Operation load_;
    Operation process_op_;
    bool isLoading_ = true;
    bool isProcessing_ = false;
    bool loadStarted_ = false;
    std::optional<AppSearchExclusionReport> report_;
    // Answers of a load that started before the sheet closed are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QLabel* count_ = nullptr;
    QWidget* status_ = nullptr;
    SymbolLabel* statusSymbol_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* columns_[2] = {nullptr, nullptr};
    QLabel* columnCounts_[2] = {nullptr, nullptr};
    QVBoxLayout* columnBodies_[2] = {nullptr, nullptr};
    QLabel* note_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* process_ = nullptr;
};

}  // namespace moorwick
