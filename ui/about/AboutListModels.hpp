#pragma once
// What the About window lists, loaded once per run: the contributors (the
// built-in list at once, the cached one if there is one, then the fetched
// one when it has entries) and the sponsors (loading until the one answer
// of the network, the cache or the bundle, ranked). Failures are logged and
// leave the list that was there; nothing waits on the network on the
// interface thread.
#include "ui/kit/MainThreadWork.hpp"
#include "updates/community/ProjectContributors.hpp"
#include "updates/community/ProjectSponsors.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace moorwick {

class ContributorsViewModel {
public:
    explicit ContributorsViewModel(ContributorsService service = ContributorsService(), BackgroundRunner run = {});
    ~ContributorsViewModel();
    const std::vector<Contributor>& contributors() const { return contributors_; }
    bool hasLoaded() const { return hasLoaded_; }
    void loadIfNeeded();
    // Called after every change of the list.
    std::function<void()> onChange;

private:
    void publish(std::vector<Contributor> list);
    ContributorsService service_;
    BackgroundRunner run_;
    std::vector<Contributor> contributors_;
    bool hasLoaded_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SponsorsViewModel {
public:
    explicit SponsorsViewModel(SponsorsService service = SponsorsService(), BackgroundRunner run = {});
    ~SponsorsViewModel();
    const std::vector<Sponsor>& sponsors() const { return sponsors_; }
    bool isLoading() const { return isLoading_; }
    bool hasLoaded() const { return hasLoaded_; }
    void loadIfNeeded();
    std::function<void()> onChange;

private:
    SponsorsService service_;
    BackgroundRunner run_;
    std::vector<Sponsor> sponsors_;
    bool isLoading_ = true;
    bool hasLoaded_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
