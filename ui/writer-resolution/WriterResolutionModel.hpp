#pragma once
// The state of the sheet that frees a folder before it is copied: the
// processes still holding files open in it, which of them are selected, and
// the two ways out (end the selected processes, or quit the application that
// started them), each followed by a new look at the folder. Only a look that
// finds nothing frees the folder.
#include "core/locks/WriterProcess.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class WriterResolutionModel : public std::enable_shared_from_this<WriterResolutionModel> {
public:
    struct Services {
        // The processes holding files open at the path; throws when the look
        // cannot be completed.
        std::function<std::vector<WriterProcess>(const std::string& path)> detect;
        // Ends processes; returns those that survived.
        std::function<std::vector<int32_t>(const std::vector<WriterProcess>&)> terminate;
        // Asks the process, when it is still the one listed with `startTime`,
        // to quit (the application first, then the terminate signal): 0, or
        // the error number (ESRCH when it is gone or another process).
        std::function<int(int32_t pid, const std::optional<std::string>& startTime)> quitParent;
        std::function<void(int milliseconds)> wait;
        BackgroundRunner run;
        // The system's: the lister, 1.2 s of grace, the workspace, threads.
        static Services live(const std::string& homeDirectory);
    };

    static constexpr int rowHeightPlain = 42;
    static constexpr int rowHeightWithParent = 58;
    static constexpr int listHeightLimit = 220;

    static std::shared_ptr<WriterResolutionModel> make(std::string targetPath, std::vector<WriterProcess> processes,
                                                       std::function<void(bool)> onFinished, Services services);

    const std::string& targetPath() const { return targetPath_; }
    // What the sheet shows and acts on: the last look that still found
    // processes, or the processes it was given.
    const std::vector<WriterProcess>& all() const { return remaining_.empty() ? processes_ : remaining_; }
    const std::set<int32_t>& selection() const { return selection_; }
    bool busy() const { return busy_; }
    bool restarted() const { return restarted_; }
    const std::vector<WriterProcess>& remaining() const { return remaining_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    static bool showsParent(const WriterProcess& process);
    int listHeight() const;
    static std::vector<std::string> quitCandidateParents(const std::vector<WriterProcess>& processes,
                                                         bool includeNonApplicationParents);
    static std::vector<int32_t> parentPIDsToQuit(const std::string& name, const std::vector<WriterProcess>& processes);
    // The parents offered as quit buttons.
    std::vector<std::string> parentCandidates() const { return quitCandidateParents(all(), restarted_); }
    bool prefersQuittingSingleParentApp() const;
    // The orange line under the list, translated; none when nothing to say.
    std::optional<std::string> statusLine() const;
    bool canTerminate() const { return !busy_ && !selection_.empty(); }

    void setSelected(int32_t pid, bool selected);
    void selectAll();
    void selectNone();
    void cancel();
    void terminateSelected();
    void quitParentAndRetry(const std::string& name);

    // Called after every change of the state.
    std::function<void()> onChange;

private:
    WriterResolutionModel(std::string targetPath, std::vector<WriterProcess> processes,
                          std::function<void(bool)> onFinished, Services services);
    void changed();
    void finish(bool proceed);

    std::string targetPath_;
    std::vector<WriterProcess> processes_;
    std::function<void(bool)> onFinished_;
    Services services_;
    std::set<int32_t> selection_;
    bool busy_ = false;
    std::vector<WriterProcess> remaining_;
    std::optional<std::string> errorMessage_;
    bool restarted_ = false;
};

}  // namespace moorwick
