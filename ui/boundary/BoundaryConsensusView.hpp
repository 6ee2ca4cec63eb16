#pragma once
// The program's statement of what it does, where its limits lie and what
// stays the user's responsibility: the text itself (also a step of the
// welcome flow) and the fixed-size sheet the settings open it in.
#include "ui/kit/EditorialText.hpp"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QPushButton;
class QVBoxLayout;

namespace moorwick {

class BoundaryConsensusContentView : public QWidget {
public:
    explicit BoundaryConsensusContentView(QWidget* parent = nullptr);
    ~BoundaryConsensusContentView() override;
    // The documentation link for the chosen interface language.
    static std::string documentationURL();
    // Builds the text again in the current interface language.
    void rebuild();

private:
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    class LanguageManager* languages_ = nullptr;
    int languageObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class BoundaryConsensusSheet : public QWidget {
public:
    static constexpr int sheetWidth = 620;
    static constexpr int sheetHeight = 670;
    explicit BoundaryConsensusSheet(std::function<void()> dismiss, QWidget* parent = nullptr);
    QPushButton* closeButton() const { return close_; }
    QPushButton* footerButton() const { return footer_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* close_;
    QPushButton* footer_;
};

// The sheet in a window-modal dialog of `window`; Escape and Return close it too.
class BoundaryConsensusDialog : public QDialog {
public:
    explicit BoundaryConsensusDialog(QWidget* window);
    BoundaryConsensusSheet* sheet() const { return sheet_; }
    static BoundaryConsensusDialog* present(QWidget* window);

private:
    BoundaryConsensusSheet* sheet_;
};

}  // namespace moorwick
