#pragma once
// What each step of the guided flow shows: the welcome page with its
// feature cards, the icon choice and the readiness check (the standard
// page), the boundary statement, and the release's What's New pages. Each
// page scrolls when it is taller than the window and stands centred when
// it is shorter.
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"

#include <QWidget>

#include <functional>

namespace moorwick {

class AppIconManager;

namespace welcome_pages {

// The widest the page content and the action bar become.
inline constexpr int contentMaxWidth = 620;

struct PageParts {
    QWidget* page = nullptr;     // the whole page, scroll area included
    QWidget* header = nullptr;   // the header row, or the intro's centred column
    QWidget* content = nullptr;  // the step's content under the header
};

// The readiness page's checklist; the program's own when empty.
using ReadinessFactory = std::function<QWidget*(QWidget* parent)>;
// How the readiness page lays out its checklist, the program's own or a factory's.
ReadinessCheckView::Options readinessOptions();

PageParts whatsNewPage(int pageIndex, QWidget* parent);
PageParts boundaryPage(QWidget* parent);
PageParts standardPage(const WelcomeStep& step, const ReadinessFactory& readiness, QWidget* parent);

}  // namespace welcome_pages
}  // namespace moorwick
