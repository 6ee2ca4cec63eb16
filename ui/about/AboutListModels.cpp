/*
 * Fills the contributor and sponsor lists of the about view in the background. Each model starts
 * its load once, handing the runner a work function and a follow-up that share a heap-allocated
 * result. The follow-up checks a shared alive flag before it touches the model, which may have
 * been destroyed meanwhile. Contributors go from the built-in list to the cached one and then the
 * fetched one; sponsors have a single step.
 */
#include "ui/about/AboutListModels.hpp"

#include "core/log/AppLogger.hpp"

namespace moorwick {

// An empty runner is replaced by runInBackground, so run_ can be called without a check.
ContributorsViewModel::ContributorsViewModel(ContributorsService service, BackgroundRunner run)
    : service_(std::move(service)), run_(run ? std::move(run) : BackgroundRunner(runInBackground)),
      contributors_(ContributorsService::fallbackContributors()) {}

// Tells a follow-up still on its way to leave this object alone.
ContributorsViewModel::~ContributorsViewModel() { *alive_ = false; }

void ContributorsViewModel::publish(std::vector<Contributor> list) {
    contributors_ = std::move(list);
    if (onChange) onChange();
}

// The flag is set before the work starts, so calls during a fetch do nothing, and a failed fetch
// is not tried again by this object.
void ContributorsViewModel::loadIfNeeded() {
    if (hasLoaded_) return;
    hasLoaded_ = true;
    // The cached list is on screen before any answer arrives.
    if (auto cached = service_.cachedContributors()) publish(std::move(*cached));
    struct Outcome {
        std::vector<Contributor> list;
        std::optional<Error> failure;
    };
    auto outcome = std::make_shared<Outcome>();
    std::weak_ptr<bool> alive = alive_;
    const ContributorsService service = service_;
    run_(
        [service, outcome] {
            try {
                outcome->list = service.fetchContributors();
            } catch (const Error& error) {
                outcome->failure = error;
            }
        },
        [this, alive, outcome, service] {
            if (outcome->failure) {
                LogDetails details{{"error_code", "ABOUT-CONTRIBUTORS-FETCH-FAILED"}};
                for (auto& d : AppLogger::errorDetails(*outcome->failure, "error")) details.push_back(d);
                AppLogger::shared().logContext("加载 GitHub 贡献者失败，已回退到缓存或内置列表", details, LogLevel::error);
                return;
            }
            // An empty answer changes neither the list nor the cache.
            if (outcome->list.empty()) return;
            if (const auto a = alive.lock(); a && *a) publish(outcome->list);
            // Uses the captured copy of the service, so the cache is updated even when the model
            // is gone.
            service.saveContributorsToCache(outcome->list);
        });
}

SponsorsViewModel::SponsorsViewModel(SponsorsService service, BackgroundRunner run)
    : service_(std::move(service)), run_(run ? std::move(run) : BackgroundRunner(runInBackground)) {}

SponsorsViewModel::~SponsorsViewModel() { *alive_ = false; }

void SponsorsViewModel::loadIfNeeded() {
    if (hasLoaded_) return;
    hasLoaded_ = true;
    auto payload = std::make_shared<std::optional<SponsorsPayload>>();
    std::weak_ptr<bool> alive = alive_;
    const SponsorsService service = service_;
    run_([service, payload] { *payload = service.loadSponsors(); },
         [this, alive, payload] {
             // A load without a payload still ends the loading state, with an empty list.
             const auto a = alive.lock();
             if (!a || !*a) return;
             // The list and the end of loading appear together.
             sponsors_ = *payload ? rankedBySponsorship((*payload)->sponsors) : std::vector<Sponsor>{};
             isLoading_ = false;
             if (onChange) onChange();
         });
}

}  // namespace moorwick
