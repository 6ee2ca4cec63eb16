#pragma once
// The content of the "日志设置" group: logging on and off, the size limit,
// the folder of the log with the way back to the default, the log's
// actions (Finder, diagnostics package, clearing), and the retry of the
// legacy login re-signing job's removal when that removal failed.
#include "ui/settings/SettingsPageServices.hpp"
#include "ui/settings/SettingsStore.hpp"

#include <QWidget>

#include <memory>

class QComboBox;
class QPushButton;

namespace moorwick {

class AppSettingsRow;
class AppSettingsToggle;
class ThemedLabel;

class LogSettingsSection : public QWidget {
public:
    // The size choices: label (untranslated digits and "MB", or the translated "不限") and value.
    struct SizeChoice {
        QString label;
        int64_t bytes;
    };
    static std::vector<SizeChoice> sizeChoices();
    static SizeChoice sizeChoice(int mebibytes);

    LogSettingsSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent = nullptr);
    ~LogSettingsSection() override;

    // Re-reads the log's folder and custom-path state and starts a new size measurement.
    void refreshLogSettingsState();
    void chooseLogLocation();
    void retryAutoResignCleanup();

    AppSettingsToggle* loggingSwitch() const { return logging_; }
    QComboBox* sizePicker() const { return picker_; }
    QString sizeDetail() const;
    QString locationDetail() const;
    QString locationHelp() const;
    QPushButton* restoreDefaultButton() const { return restore_; }
    QPushButton* changeLocationButton() const { return change_; }
    QPushButton* retryButton() const { return retry_; }
    bool showsRetryRow() const;
    bool showsLogRows() const;
    bool isRetrying() const { return retrying_; }
    // Whether the three log buttons stand in one row (else "清空日志" is below).
    bool actionsInOneRow() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void layOutActions();

    SettingsStore& store_;
    SettingsPageServices services_;
    uint64_t stateObserver_ = 0;
    std::string logDirectory_;
    bool usingCustomPath_ = false;
    std::string sizeText_;
    uint64_t sizeGeneration_ = 0;
    bool retrying_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    AppSettingsToggle* logging_;
    QWidget* logRows_;
    AppSettingsRow* sizeRow_;
    QComboBox* picker_;
    AppSettingsRow* locationRow_;
    QPushButton* restore_;
    QPushButton* change_;
    QWidget* actions_;
    QPushButton* finder_;
    QPushButton* export_;
    QPushButton* clear_;
    bool oneRow_ = true;
    QWidget* retryDivider_;
    QWidget* retryRow_;
    ThemedLabel* retryError_;
    QPushButton* retry_;
};

}  // namespace moorwick
