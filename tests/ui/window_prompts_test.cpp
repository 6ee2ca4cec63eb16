// What the main window asks unprompted, without a window: the permissions to
// grant again are looked for once per window (a language switch hands the
// look on), and of the looks for a newer version only the latest may show
// its answer, a look without one showing nothing.
#include "tests/support/Eventually.hpp"
#include "ui/main-window/WindowPrompts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace moorwick;

namespace {

class WindowPromptsTest : public ::testing::Test {
protected:
    std::unique_ptr<WindowPrompts> make(std::function<UpdateCheckResult()> check = {}) {
        WindowPrompts::Host h;
        h.legacyPermissionCheck = [this]() -> std::optional<LegacyPermissionResetter::ResetPrompt> {
            ++permissionLooks;
            return LegacyPermissionResetter::ResetPrompt{{}, {}, "Moorwick Developer"};
        };
        h.checkForUpdates = std::move(check);
        h.post = [this](std::function<void()> work) { posted.push_back(std::move(work)); };
        h.runInBackground = [this](std::function<void()> work) { background.push_back(std::move(work)); };
        h.showPermissionPrompt = [this](const LegacyPermissionResetter::ResetPrompt& prompt) {
            prompts.push_back(prompt.signingIdentity);
        };
        h.showUpdate = [this](const AppUpdateInfo& update) { updates.push_back(update.version); };
        return std::make_unique<WindowPrompts>(std::move(h));
    }
    // The background work in the given order, then what it posted.
    void run(std::vector<size_t> order) {
        for (size_t i : order) background.at(i)();
        background.clear();
        for (auto& work : posted) work();
        posted.clear();
    }

    int permissionLooks = 0;
    std::vector<std::function<void()>> posted;
    std::vector<std::function<void()>> background;
    std::vector<std::string> prompts;
    std::vector<std::string> updates;
};

TEST_F(WindowPromptsTest, PermissionsToGrantAgainAreLookedForOncePerWindow) {
    auto first = make();
    first->checkLegacyPermissionsOnce();
    first->checkLegacyPermissionsOnce();
    run({0});
    EXPECT_EQ(permissionLooks, 1);
    EXPECT_EQ(prompts, std::vector<std::string>{"Moorwick Developer"});

    // The window made anew in another language inherits the earlier look.
    auto next = make();
    next->setLegacyPermissionsChecked(first->legacyPermissionsChecked());
    next->checkLegacyPermissionsOnce();
    EXPECT_TRUE(background.empty());
    EXPECT_EQ(permissionLooks, 1);
}

TEST_F(WindowPromptsTest, OnlyTheLatestLookForANewerVersionShowsItsAnswer) {
    int looks = 0;
    auto prompts = make([&looks]() -> UpdateCheckResult {
        ++looks;
        if (looks == 3) throw std::runtime_error("cancelled");
        if (looks == 4) return UpdateCheckResult{UpdateCheckResult::Kind::upToDate, std::nullopt, false};
        AppUpdateInfo update;
        update.version = looks == 1 ? "2.0" : "3.0";
        return UpdateCheckResult{UpdateCheckResult::Kind::available, update, false};
    });
    prompts->checkForUpdate();
    prompts->checkForUpdate();
    // The later look runs first (and reads 2.0); the earlier one answers
    // last, with another version: it is no longer asked for.
    run({1, 0});
    EXPECT_EQ(updates, std::vector<std::string>{"2.0"});

    prompts->checkForUpdate();  // fails
    prompts->checkForUpdate();  // finds nothing newer
    run({0, 1});
    EXPECT_EQ(updates, std::vector<std::string>{"2.0"}) << "a look without an answer shows nothing";
}

}  // namespace
