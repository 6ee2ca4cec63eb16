#include "ui/kit/LanguageFollower.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "ui/kit/MainThreadWork.hpp"

namespace moorwick {

LanguageFollower::LanguageFollower(std::function<void()> rebuild)
    : languages_(&LanguageManager::shared()), rebuild_(std::make_shared<std::function<void()>>(std::move(rebuild))) {
    std::weak_ptr<std::function<void()>> weak = rebuild_;
    // Observers hear of a change before it is made: the rebuild runs after it.
    token_ = languages_->addWillChangeObserver([weak](const std::string&) {
        runOnMainThread([weak] {
            if (auto rebuild = weak.lock()) (*rebuild)();
        });
    });
}

LanguageFollower::~LanguageFollower() {
    languages_->removeObserver(token_);
    rebuild_.reset();
}

}  // namespace moorwick
