#pragma once
// The About window: the program's name, subtitle and version, the project's
// links, its contributors and sponsors, and the copyright and licence
// links. One window for the process: made on first use, hidden when closed
// and shown again as it was, its lists loaded once.
#include "ui/about/AboutListModels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "updates/community/BundleVersion.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace moorwick {

namespace about_links {
// An address the window may open: http or https with a host.
bool isWebAddress(const std::string& url);
std::string repositoryURL();
std::string releasesURL();
std::string licenseURL();
std::string websiteURL();
// The host of an address ("moorwick.quorlen.com").
std::string hostOf(const std::string& url);
// The label column's width for the widest label: 92 to 220 points; none for 0 (nothing measured).
std::optional<double> labelColumnWidth(double widestLabel);
}  // namespace about_links

// "Version 2.6.0 (58)" in the interface language, "—" for a missing part.
QString aboutVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
// "关于 Moorwick..." translated, without its trailing ellipsis in any of its forms.
QString aboutWindowTitle();

class AboutView : public QWidget {
public:
    // `version`: the bundle's whose version the header states (the running program's, unless a
    // renderer outside the bundle names the built one).
    AboutView(std::unique_ptr<ContributorsViewModel> contributors, std::unique_ptr<SponsorsViewModel> sponsors,
              QWidget* parent = nullptr, BundleVersion version = BundleVersion::ofRunningProgram());
    ~AboutView() override;
    ContributorsViewModel& contributors() { return *contributors_; }
    SponsorsViewModel& sponsors() { return *sponsors_; }
    double linkLabelWidth() const { return linkLabelWidth_; }
    // The names shown in the two lists, in their order.
    const std::vector<std::string>& shownContributors() const { return shownContributors_; }
    const std::vector<std::string>& shownSponsors() const { return shownSponsors_; }
    bool showsSponsorsProgress() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void fillContributors();
    void fillSponsors();

    std::unique_ptr<ContributorsViewModel> contributors_;
    std::unique_ptr<SponsorsViewModel> sponsors_;
    BundleVersion version_;
    double linkLabelWidth_ = 92;
    QScrollArea* scroll_ = nullptr;
    QWidget* contributorsGrid_ = nullptr;
    QWidget* sponsorsBox_ = nullptr;
    std::vector<std::string> shownContributors_, shownSponsors_;
    std::unique_ptr<LanguageFollower> language_;
};

class AboutWindowController {
public:
    static AboutWindowController& shared();
    // Models of a test's own; the program's are made by shared(). `version`: as for AboutView.
    AboutWindowController(std::unique_ptr<ContributorsViewModel> contributors, std::unique_ptr<SponsorsViewModel> sponsors,
                          BundleVersion version = BundleVersion::ofRunningProgram());
    ~AboutWindowController();
    // Brings the window to the front, restored from the Dock when it was minimized.
    void present();
    QWidget* window() const { return window_; }
    AboutView* view() const { return view_; }

private:
    // Guarded: a renderer that drew the window may have closed it for good before its controller goes.
    QPointer<QWidget> window_;
    AboutView* view_;
    std::unique_ptr<LanguageFollower> title_;
};

}  // namespace moorwick
