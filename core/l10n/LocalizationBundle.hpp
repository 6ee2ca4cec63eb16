#pragma once
// The translation resources of a bundle: one <code>.lproj folder per language,
// each with the default strings table Localizable.strings keyed by the
// Chinese source texts.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class LocalizationBundle {
public:
    static constexpr const char* tableFileName = "Localizable.strings";

    // `resourcesPath` is the folder holding the .lproj folders
    // (Moorwick.app/Contents/Resources for the program).
    explicit LocalizationBundle(std::string resourcesPath, std::string developmentLocalization = "zh-Hans");

    // The program's bundle: the resources beside the running executable, or
    // the folder named by MOORWICK_RESOURCES_DIR (tools and tests).
    static const LocalizationBundle& main();
    // Tests point the program's lookups at a bundle of their own.
    static void setMainOverride(const LocalizationBundle* bundle);

    const std::string& resourcesPath() const { return resourcesPath_; }
    const std::string& developmentLocalization() const { return developmentLocalization_; }

    // Codes of the .lproj folders present, sorted.
    std::vector<std::string> localizations() const;
    bool hasLocalization(const std::string& code) const;
    std::string localizationPath(const std::string& code) const;

    // The key's entry in one language folder; nullopt means the folder or the
    // entry is missing (an empty translation is a translation).
    std::optional<std::string> lookup(const std::string& code, const std::string& key) const;

    // The platform's choice among this bundle's localizations for a list of
    // preferred languages, best first; empty when the bundle has none.
    std::vector<std::string> preferredLocalizations(const std::vector<std::string>& preferences) const;
    // The localizations chosen for the user's system languages.
    std::vector<std::string> preferredLocalizationsForSystem() const;

    // The standard lookup: the table of the localization chosen by the system
    // languages; the key itself when it has no entry.
    std::string standardLookup(const std::string& key) const;

private:
    std::string resourcesPath_;
    std::string developmentLocalization_;
};

}  // namespace moorwick
