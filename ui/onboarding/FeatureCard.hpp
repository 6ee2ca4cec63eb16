#pragma once
// One card of the welcome page: a tinted symbol tile, a title and a
// description that wraps onto as many lines as it needs.
#include "ui/kit/EditorialText.hpp"

#include <string>

namespace moorwick {

class ThemedLabel;

class FeatureCard : public EditorialCard {
public:
    // The texts are shown as given (already translated).
    FeatureCard(std::string icon, DynamicColor color, const QString& title, const QString& detail,
                QWidget* parent = nullptr);
    ThemedLabel* titleLabel() const { return title_; }
    ThemedLabel* detailLabel() const { return detail_; }

private:
    ThemedLabel* title_;
    ThemedLabel* detail_;
};

}  // namespace moorwick
