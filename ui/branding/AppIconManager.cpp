/*
 * Keeps one of four icon looks selected, caches its image and passes it to the running program.
 * The choice is read from the user defaults as a string, turned into an enum value and then into a
 * PNG path in the resources folder; a look without a readable file falls back to the default icon
 * provider. Selecting a look stores it, updates the current image, emits changed and only then
 * sets the window icon. Constructing a manager sets no icon, so a saved choice shows on the
 * program only after applyStoredIconIfNeeded.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/branding/AppIconManager.hpp"
#include "platform/portable/PathEntry.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "platform/portable/ProcessKind.hpp"

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>

#include <cstdlib>

namespace moorwick {

namespace app_icon_choice {

// The picker lays out its buttons in this order, and fromRawValue finds only the looks listed
// here, so a new enum value has to be added too.
const std::vector<AppIconChoice>& all() {
    static const std::vector<AppIconChoice> choices{AppIconChoice::liquidGlass, AppIconChoice::azure,
                                                    AppIconChoice::frost, AppIconChoice::classic};
    return choices;
}

// These strings are what the defaults store: after renaming one, a saved choice no longer matches
// and storedChoice falls back to liquidGlass.
const char* rawValue(AppIconChoice choice) {
    switch (choice) {
        case AppIconChoice::liquidGlass: return "liquidGlass";
        case AppIconChoice::azure: return "azure";
        case AppIconChoice::frost: return "frost";
        case AppIconChoice::classic: return "classic";
    }
    return "liquidGlass";
}

std::optional<AppIconChoice> fromRawValue(const std::string& raw) {
    for (auto choice : all())
        if (raw == rawValue(choice)) return choice;
    return std::nullopt;
}

const char* title(AppIconChoice choice) {
    switch (choice) {
        case AppIconChoice::liquidGlass: return textKey("液态玻璃");
        case AppIconChoice::azure: return textKey("湛蓝");
        case AppIconChoice::frost: return textKey("素白");
        case AppIconChoice::classic: return textKey("经典");
    }
    return textKey("液态玻璃");
}

}  // namespace app_icon_choice

namespace {

// A null name means the look has no image file of its own and is shown with the default icon.
const char* resourceName(AppIconChoice choice) {
    switch (choice) {
        case AppIconChoice::liquidGlass: return nullptr;
        case AppIconChoice::azure: return "app_icon_azure";
        case AppIconChoice::frost: return "app_icon_frost";
        case AppIconChoice::classic: return "app_icon_classic";
    }
    return nullptr;
}

bool isRegularFile(const std::string& path) { return path_entry::isFile(path); }

}  // namespace

AppIconManager& AppIconManager::shared() {
    static AppIconManager* manager = [] {
        Options options;
        options.defaults = &UserDefaults::standard();
        // The resources the interface texts come from hold the looks too.
        options.resourcesPath = LocalizationBundle::main().resourcesPath();
        // With resources in "/X/Demo.app/Contents/Resources" the bundle becomes "/X/Demo.app". Any
        // other layout leaves it unset, and nativeBundleIcon then gives the generic icon.
        const std::string suffix = "/Contents/Resources";
        std::optional<std::string> bundle;
        if (options.resourcesPath.size() > suffix.size() &&
            options.resourcesPath.compare(options.resourcesPath.size() - suffix.size(), suffix.size(), suffix) == 0)
            bundle = options.resourcesPath.substr(0, options.resourcesPath.size() - suffix.size());
        // Both lambdas hold their own copy of the bundle path, since they run after this
        // initializer has returned.
        options.defaultIconProvider = [bundle] { return nativeBundleIcon(bundle.value_or(std::string())); };
        options.applyImage = [bundle](const std::optional<QImage>& image) {
            QImage shown = image ? *image : nativeBundleIcon(bundle.value_or(std::string()));
            QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(shown)));
        };
        return new AppIconManager(std::move(options));
    }();
    return *manager;
}

AppIconManager::AppIconManager(Options options) : options_(std::move(options)) {
    // Only the program (as its main declares) changes its own icon, unless a
    // test asks for it.
    appliesToApplication_ = options_.appliesInTests || process_kind::isProgram();
    selectedChoice_ = storedChoice();
    if (auto image = loadResource(selectedChoice_)) {
        imageCache_[selectedChoice_] = *image;
        currentIconImage_ = *image;
    } else {
        // The fallback is cached under liquidGlass even when another look is selected;
        // previewImage makes a separate entry for that look when asked.
        currentIconImage_ = options_.defaultIconProvider ? options_.defaultIconProvider() : QImage();
        imageCache_[AppIconChoice::liquidGlass] = currentIconImage_;
    }
}

AppIconChoice AppIconManager::storedChoice() const {
    // Absent defaults, no stored value and an unknown string all end as liquidGlass.
    auto raw = options_.defaults ? options_.defaults->string(choiceKey) : std::nullopt;
    auto choice = raw ? app_icon_choice::fromRawValue(*raw) : std::nullopt;
    return choice.value_or(AppIconChoice::liquidGlass);
}

std::optional<std::string> AppIconManager::resourcePath(AppIconChoice choice, const std::string& resourcesPath) {
    const char* name = resourceName(choice);
    if (!name || resourcesPath.empty()) return std::nullopt;
    // The AppIcons subfolder wins over a file of the same name directly in the resources folder.
    for (const std::string& candidate : {resourcesPath + "/AppIcons/" + name + ".png", resourcesPath + "/" + name + ".png"})
        if (isRegularFile(candidate)) return candidate;
    return std::nullopt;
}

std::optional<QImage> AppIconManager::loadResource(AppIconChoice choice) const {
    auto url = resourcePath(choice, options_.resourcesPath);
    if (!url) return std::nullopt;
    QImage image(QString::fromStdString(*url));
    // A file that exists but can't be decoded counts as missing, so callers take their fallback.
    if (image.isNull()) return std::nullopt;
    return image;
}

QImage AppIconManager::previewImage(AppIconChoice choice) {
    auto cached = imageCache_.find(choice);
    if (cached != imageCache_.end()) return cached->second;
    QImage image;
    if (auto loaded = loadResource(choice)) image = *loaded;
    else if (options_.defaultIconProvider) image = options_.defaultIconProvider();
    // The fallback is cached as well, even a null image, so a file added later isn't picked up by
    // this manager.
    imageCache_[choice] = image;
    return image;
}

// Reads only the cache, so previewImage has to run first for the look, as both callers here
// ensure. Without an entry the result is nullopt, which stands for the bundle's own icon.
std::optional<QImage> AppIconManager::applicationIconOverride(AppIconChoice choice) {
    if (choice == AppIconChoice::liquidGlass) return std::nullopt;
    auto cached = imageCache_.find(choice);
    if (cached == imageCache_.end()) return std::nullopt;
    return cached->second;
}

void AppIconManager::applyStoredIconIfNeeded() {
    selectedChoice_ = storedChoice();
    currentIconImage_ = previewImage(selectedChoice_);
    emit changed();
    if (appliesToApplication_ && options_.applyImage) options_.applyImage(applicationIconOverride(selectedChoice_));
}

void AppIconManager::select(AppIconChoice choice) {
    // Selecting the current look again still stores, emits and applies it; only the log entry is
    // left out.
    const AppIconChoice previous = selectedChoice_;
    if (options_.defaults) options_.defaults->set(choiceKey, std::string(app_icon_choice::rawValue(choice)));
    selectedChoice_ = choice;
    currentIconImage_ = previewImage(choice);
    emit changed();
    if (appliesToApplication_ && options_.applyImage) options_.applyImage(applicationIconOverride(choice));
    if (choice != previous)
        AppLogger::shared().logContext("切换应用图标",
                                       {{"from", app_icon_choice::rawValue(previous)},
                                        {"to", app_icon_choice::rawValue(choice)}},
                                       LogLevel::info);
}

// The path must be longer than four characters, so a bare ".app" is no bundle, while "Demo.APP" is
// one. With a trailing slash the test fails and the generic icon is returned.
QImage AppIconManager::nativeBundleIcon(const std::string& bundlePath) {
    const bool isBundle = bundlePath.size() > 4 && QString::fromStdString(bundlePath.substr(bundlePath.size() - 4))
                                                           .compare(QStringLiteral(".app"), Qt::CaseInsensitive) == 0;
    if (isBundle)
        if (auto icon = AppIconLoader::loadIcon(bundlePath)) return *icon;
    return AppIconLoader::genericIcon(false);
}

}  // namespace moorwick
