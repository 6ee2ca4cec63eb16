#pragma once
// The card the main window lays over its content while it moves a batch of
// applications: the step, the count within the batch, the application being
// copied, a byte progress bar with the sizes, and the file being copied. The
// card renders the values it is given and decides nothing.
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;

namespace moorwick {

struct ProgressOverlayValues {
    std::string title;
    int64_t current = 0;
    int64_t total = 0;
    std::string appName;
    int64_t copiedBytes = 0;
    int64_t totalBytes = 0;  // 0 or less: not known
    std::string currentFile;

    // "应用 %lld / %lld" for a batch of two or more; none otherwise.
    std::optional<std::string> counterText() const;
    // copied ÷ total capped at 1 when the total is known; none (an
    // indeterminate bar) otherwise.
    std::optional<double> fraction() const;
    // The size line: copied and total in megabytes or gigabytes; the copied
    // amount alone in any unit when no total is known; none when neither.
    static std::optional<std::string> formatProgress(int64_t copiedBytes, int64_t totalBytes);
};

class ProgressOverlay : public QWidget {
public:
    static constexpr int barWidth = 300;
    explicit ProgressOverlay(ProgressOverlayValues values, QWidget* parent = nullptr);
    void setValues(ProgressOverlayValues values);
    const ProgressOverlayValues& values() const { return values_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void restyleBar();
    ProgressOverlayValues values_;
    QLabel* title_;
    QLabel* counter_;
    QLabel* appName_;
    QProgressBar* bar_;
    QLabel* sizes_;
    QLabel* file_;
};

}  // namespace moorwick
