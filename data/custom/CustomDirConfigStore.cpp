/*
 * Keeps a copy of the saved folder pairs in memory and writes changes back to the user defaults.
 * Each change runs the same way: loadFresh() reads the stored list or throws, the method edits
 * that local list, and save() writes it, updates the copy and tells the observers. An exception
 * before the write has succeeded leaves configs() as it was.
 */
#include "data/custom/CustomDirConfigStore.hpp"

#include "core/log/AppLogger.hpp"
#include "data/custom/CustomDirValidator.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

namespace {
// Identities are UUID texts, read in whatever letter case they were stored.
bool sameID(const std::string& a, const std::string& b) { return ascii_case::uppercased(a) == ascii_case::uppercased(b); }
}  // namespace

CustomDirConfigStoreFailure::CustomDirConfigStoreFailure(std::string reason)
    : Error(domain, 1, "已保存的目录配对无法读取，为免丢失其中记录的位置，本次未做更改。"), reason_(std::move(reason)) {}

CustomDirConfigStore& CustomDirConfigStore::shared() {
    // Never deleted, so the reference stays usable while other static objects are destroyed at
    // exit.
    static CustomDirConfigStore* instance = new CustomDirConfigStore(UserDefaults::standard());
    return *instance;
}

CustomDirConfigStore::CustomDirConfigStore(UserDefaults& defaults) : defaults_(defaults) {
    // Damage does not throw here: the store can still be built, and damage() tells why the value
    // could not be read.
    auto saved = CustomDirConfig::readSavedConfigs(defaults_);
    configs_ = std::move(saved.configs);
    damage_ = std::move(saved.damage);
}

// Records new damage before throwing, but does not touch configs_ or clear earlier damage; only
// save() does that.
std::vector<CustomDirConfig> CustomDirConfigStore::loadFresh() {
    auto saved = CustomDirConfig::readSavedConfigs(defaults_);
    if (saved.damage) {
        damage_ = saved.damage;
        throw CustomDirConfigStoreFailure(*saved.damage);
    }
    return std::move(saved.configs);
}

void CustomDirConfigStore::save(const std::vector<CustomDirConfig>& configs) {
    try {
        CustomDirConfig::saveConfigs(defaults_, configs);
    } catch (const CustomDirConfigsDamaged& damaged) {
        // The value went bad between the read and the write; it is kept as it is.
        damage_ = damaged.reason();
        throw CustomDirConfigStoreFailure(damaged.reason());
    }
    // Reached only after a successful write. The members are set before publish(), so observers
    // that ask for configs() see the new list.
    configs_ = configs;
    damage_.reset();
    publish();
}

void CustomDirConfigStore::insert(const CustomDirConfig& config, const std::string& homeDirectory) {
    auto configs = loadFresh();
    // The standardized paths are used for the check only; the pair is stored as it was given.
    CustomDirValidator::validate(volume_facts::standardizedPath(config.localPath),
                                 volume_facts::standardizedPath(config.externalBasePath), configs, homeDirectory);
    configs.push_back(config);
    save(configs);
    AppLogger::shared().logContext("已添加目录配对", {{"local_path", config.localPath},
                                                    {"external_base_path", config.externalBasePath}},
                                   LogLevel::info);
}

void CustomDirConfigStore::readopt(const CustomDirConfig& config, const std::string& homeDirectory) {
    auto configs = loadFresh();
    configs.push_back(config);
    // The new pair is checked as part of the whole list, but only a fault under its own id refuses
    // it. Faults of other saved pairs do not block it.
    for (const auto& damaged : CustomDirValidator::validateSaved(configs, homeDirectory).damaged)
        if (sameID(damaged.config.id, config.id)) throw damaged.why;
    save(configs);
    AppLogger::shared().logContext("已恢复目录配对", {{"local_path", config.localPath},
                                                    {"external_base_path", config.externalBasePath}},
                                   LogLevel::info);
}

void CustomDirConfigStore::remove(const std::string& id) {
    auto configs = loadFresh();
    std::vector<CustomDirConfig> kept;
    for (auto& c : configs)
        if (!sameID(c.id, id)) kept.push_back(std::move(c));
    save(kept);
}

void CustomDirConfigStore::updateCarrier(CustomDirConfig::Carrier carrier, const std::string& id) {
    auto configs = loadFresh();
    for (auto& c : configs) {
        if (!sameID(c.id, id)) continue;
        // An unchanged carrier returns before save(), so nothing is written and no observer is
        // told.
        if (c.carrier == carrier) return;
        c.carrier = carrier;
        save(configs);
        return;
    }
}

uint64_t CustomDirConfigStore::addObserver(std::function<void()> observer) {
    // Tokens count up from 1 and are not reused after a removal, so an old token cannot remove a
    // newer observer.
    const uint64_t token = nextObserver_++;
    observers_[token] = std::move(observer);
    return token;
}

void CustomDirConfigStore::removeObserver(uint64_t token) { observers_.erase(token); }

void CustomDirConfigStore::publish() {
    // A copy: an observer may add or remove observers while it is told.
    const auto observers = observers_;
    // Because the copy is walked, an observer removed during the round is still called in it, and
    // one added waits for the next change. Empty functions are skipped, since calling one would
    // throw.
    for (const auto& [token, observer] : observers)
        if (observer) observer();
}

}  // namespace moorwick
