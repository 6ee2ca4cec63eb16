#pragma once
// Keeps an open view in the interface language: after every change of the
// language its `rebuild` runs on the interface thread, while the view lives.
#include <functional>
#include <memory>

namespace moorwick {

class LanguageManager;

class LanguageFollower {
public:
    explicit LanguageFollower(std::function<void()> rebuild);
    ~LanguageFollower();
    LanguageFollower(const LanguageFollower&) = delete;
    LanguageFollower& operator=(const LanguageFollower&) = delete;

private:
    LanguageManager* languages_;
    int token_ = 0;
    std::shared_ptr<std::function<void()>> rebuild_;
};

}  // namespace moorwick
