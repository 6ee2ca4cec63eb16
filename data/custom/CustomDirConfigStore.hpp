#pragma once
// The one holder and writer of the saved custom folder pairs (the user
// default "customDirConfigs"): the list the views show, and the three
// changes the custom folder screen makes (add a pair, remove one, record
// how one is carried). Every change starts from the stored list read
// afresh, not from the list shown, and ends with one save that publishes
// the new list. A stored value that cannot be read is never replaced: the
// pairs it still names would be lost, so every change refuses instead.
// Used on the interface thread only.
#include "data/model/CustomDirConfig.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

// A change of the saved pairs was refused: their stored value cannot be read.
class CustomDirConfigStoreFailure : public Error {
public:
    static constexpr const char* domain = "Moorwick.CustomDirConfigStore";
    explicit CustomDirConfigStoreFailure(std::string reason);
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

class CustomDirConfigStore {
public:
    // Over the standard user defaults.
    static CustomDirConfigStore& shared();
    explicit CustomDirConfigStore(UserDefaults& defaults);

    UserDefaults& defaults() const { return defaults_; }
    const std::vector<CustomDirConfig>& configs() const { return configs_; }
    // Why the stored value cannot be read; none when it can (or there is none).
    const std::optional<std::string>& damage() const { return damage_; }

    // Validates the pair against the stored pairs, appends it as given and
    // saves. Throws CustomDirValidationError or CustomDirConfigStoreFailure.
    void insert(const CustomDirConfig& config, const std::string& homeDirectory);
    // Saves again the pair of a folder the data journal still links to
    // external storage after its pair was removed, so that its data can be
    // restored from it. The folder is a link by then, so only the rules of a
    // saved pair apply (those a scan applies); throws CustomDirValidationError
    // when the pair would break them, CustomDirConfigStoreFailure when it
    // cannot be saved.
    void readopt(const CustomDirConfig& config, const std::string& homeDirectory);
    // Saves the stored list without the pairs of that id (also when none has it).
    void remove(const std::string& id);
    // Records the carrier of the pair with that id when it differs; an id
    // not saved changes nothing.
    void updateCarrier(CustomDirConfig::Carrier carrier, const std::string& id);

    // Told after every published change.
    uint64_t addObserver(std::function<void()> observer);
    void removeObserver(uint64_t token);

private:
    std::vector<CustomDirConfig> loadFresh();
    void save(const std::vector<CustomDirConfig>& configs);
    void publish();

    UserDefaults& defaults_;
    std::vector<CustomDirConfig> configs_;
    std::optional<std::string> damage_;
    std::map<uint64_t, std::function<void()>> observers_;
    uint64_t nextObserver_ = 1;
};

}  // namespace moorwick
