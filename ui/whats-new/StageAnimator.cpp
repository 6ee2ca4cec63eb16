/*
 * Eases named numbers from one value to another for a widget that paints itself. Setting a key
 * records start, end, time and curve; reading it computes the value from the clock, so nothing is
 * stored per frame. A 16 ms timer repaints the owner until the last track has run out.
 */
#include "ui/whats-new/StageAnimator.hpp"

#include <QWidget>

namespace moorwick {

StageAnimator::StageAnimator(QWidget* owner) : owner_(owner) {
    clock_.start();
    timer_.setInterval(16);
    QObject::connect(&timer_, &QTimer::timeout, owner_, [this] { tick(); });
}

void StageAnimator::set(const std::string& key, double target, const DemoAnimation& animation) {
    // Read before the track is replaced, so a retargeted value continues from its current
    // position. An unseen key starts at its target and does not move.
    const double now = value(key, target);
    Track track;
    track.from = tracks_.count(key) ? now : target;
    track.to = target;
    track.start = clock_.elapsed();
    track.duration = animation.milliseconds;
    track.curve = animation.curve;
    tracks_[key] = track;
    if (track.duration > 0 && track.from != track.to && !timer_.isActive()) timer_.start();
    owner_->update();
}

double StageAnimator::value(const std::string& key, double initial) const {
    const auto it = tracks_.find(key);
    if (it == tracks_.end()) return initial;
    const Track& t = it->second;
    if (t.duration <= 0) return t.to;
    const double progress = std::min(1.0, double(clock_.elapsed() - t.start) / t.duration);
    return t.from + (t.to - t.from) * t.curve.valueForProgress(progress);
}

double StageAnimator::target(const std::string& key, double initial) const {
    const auto it = tracks_.find(key);
    return it == tracks_.end() ? initial : it->second.to;
}

bool StageAnimator::isAnimating() const {
    for (const auto& [key, t] : tracks_)
        if (t.duration > 0 && clock_.elapsed() - t.start < t.duration) return true;
    return false;
}

void StageAnimator::tick() {
    owner_->update();
    if (!isAnimating()) timer_.stop();
}

}  // namespace moorwick
