#pragma once
// Every view of the program in a sample state, so that the views can be
// rendered without running the program (scripts/screens writes them into
// docs/screens/) and checked for clipped texts in every layout direction.
//
// A screen file is any ui/**/<Name>Screens.cpp; it defines its screens with
//   MOORWICK_SCREENS(<Name>Screens) { catalog.add({...}); }
// and the build finds it by its name: nothing else needs editing.
#include <QSize>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace moorwick {

// A sample's helper that lives as long as the process, because the views it
// builds call back into it after they are shown: said so to the leak
// checker, which would otherwise report it and all it holds at exit.
template <typename T>
T* keptForTheRun(T* helper) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(helper);
#endif
    return helper;
}

struct ScreenEntry {
    // File name stem of the pictures, for example "kit-warning-sheet".
    std::string name;
    // A new top-level widget that shows the view in its sample state; it is
    // built after the language and the appearance are set.
    std::function<QWidget*()> build;
    // Whether the light and the dark pictures differ (a view without colours
    // of its own is drawn once).
    bool differsByAppearance = true;
    // Optional work after the widget is shown (open a popover, press a button).
    std::function<void(QWidget*)> afterShow = {};
    // Whether the view can be on screen while the appearance is switched (the
    // window's own button does it; a modal sheet keeps that button out of
    // reach): its texts must then stay readable after a switch too.
    bool upWhileSwitching = false;
    // Whether the view shows a real run in the sandbox world (a move through
    // the real services, a drive pulled and plugged back through the world's
    // bench): made only where a bench is installed (ScreenBench.hpp).
    bool fromRealRun = false;
    // Whether a real run's view can be made again alike: the world it shows
    // is at rest (no run going on from screen to screen), so a check may
    // compare it with a fresh one.
    bool madeAgainAlike = false;
    // Whether the view is one of a first start, when nobody has chosen a
    // language yet: drawn with the interface following the system's
    // language, the picture's language being the system's.
    bool followsSystemLanguage = false;
    // For a real run's view shown apart from the window: the program's
    // window over the same run showing that view where a person meets it,
    // for the layout check to compare with (none: the sample is the window).
    std::function<QWidget*()> live = {};
    // For a real run's view of a passing state (a check still reading when
    // it is drawn): once its picture is taken, why the view no longer shows
    // that state, or nothing. A picture that missed it is not kept.
    std::function<std::string(QWidget*)> missedWhileDrawn = {};
};

class ScreenCatalog {
public:
    // All screens of the program, registered on first use.
    static ScreenCatalog& shared();
    void add(ScreenEntry entry) { entries_.push_back(std::move(entry)); }
    const std::vector<ScreenEntry>& entries() const { return entries_; }
    const ScreenEntry* find(const std::string& name) const;

    // Makes a sample application bundle (its name, bundle identifier and an
    // icon of its own) somewhere of the renderer's choosing and answers where.
    using SampleApplicationMaker =
        std::function<std::string(const std::string& bundleName, const std::string& identifier)>;
    void setSampleApplicationMaker(SampleApplicationMaker maker) { sampleMaker_ = std::move(maker); }
    // Where a screen's sample application lies, so that its icon is read
    // from a real bundle: the renderer's bundle when it makes samples (once
    // per name), else `otherwise` (the layout tests make none).
    std::string sampleApplication(const std::string& bundleName, const std::string& identifier,
                                  const std::string& otherwise);

    // A folder of the renderer's own for a screen's sample files (a settings
    // domain, a journal): made by the renderer when it makes samples, else `otherwise`.
    using SampleFolderMaker = std::function<std::string(const std::string& name)>;
    void setSampleFolderMaker(SampleFolderMaker maker) { folderMaker_ = std::move(maker); }
    std::string sampleFolder(const std::string& name, const std::string& otherwise) const {
        return folderMaker_ ? folderMaker_(name) : otherwise;
    }

    // The built program's bundle, whose version the samples state when the
    // renderer runs outside it; empty: the running program's.
    void setProgramBundle(std::string path) { programBundle_ = std::move(path); }
    const std::string& programBundle() const { return programBundle_; }

private:
    std::vector<ScreenEntry> entries_;
    std::string programBundle_;
    SampleApplicationMaker sampleMaker_;
    SampleFolderMaker folderMaker_;
    std::vector<std::pair<std::string, std::string>> madeSamples_;
};

}  // namespace moorwick

#define MOORWICK_SCREENS(Name) void moorwick_screens_##Name(::moorwick::ScreenCatalog& catalog)
