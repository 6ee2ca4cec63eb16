#pragma once
// The four looks of the program's own icon: the choice kept in the user
// defaults, a preview image of every look, the image of the current look for
// the views that show the program's brand icon, and the running program's
// icon set to it.
#include <QImage>
#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

enum class AppIconChoice { liquidGlass, azure, frost, classic };

namespace app_icon_choice {
const std::vector<AppIconChoice>& all();
const char* rawValue(AppIconChoice choice);
std::optional<AppIconChoice> fromRawValue(const std::string& raw);
// Source text of the look's title.
const char* title(AppIconChoice choice);
}  // namespace app_icon_choice

class AppIconManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* choiceKey = "appIconChoice";

    struct Options {
        UserDefaults* defaults = nullptr;
        // The bundle's resources folder (the look images lie in "AppIcons" there).
        std::string resourcesPath;
        bool appliesInTests = false;
        // The program's own icon; the bundle's icon when absent.
        std::function<QImage()> defaultIconProvider;
        // Sets the running program's icon (none: the bundle's own icon).
        std::function<void(const std::optional<QImage>&)> applyImage;
    };

    static AppIconManager& shared();
    explicit AppIconManager(Options options);

    AppIconChoice selectedChoice() const { return selectedChoice_; }
    const QImage& currentIconImage() const { return currentIconImage_; }
    bool appliesToApplication() const { return appliesToApplication_; }

    QImage previewImage(AppIconChoice choice);
    void applyStoredIconIfNeeded();
    void select(AppIconChoice choice);
    std::optional<QImage> applicationIconOverride(AppIconChoice choice);

    static std::optional<std::string> resourcePath(AppIconChoice choice, const std::string& resourcesPath);
    // The icon of a program's bundle (its icon file), or a drawn one.
    static QImage nativeBundleIcon(const std::string& bundlePath);

signals:
    // A new choice or current image was published.
    void changed();

private:
    AppIconChoice storedChoice() const;
    std::optional<QImage> loadResource(AppIconChoice choice) const;

    Options options_;
    bool appliesToApplication_ = false;
    AppIconChoice selectedChoice_ = AppIconChoice::liquidGlass;
    QImage currentIconImage_;
    std::map<AppIconChoice, QImage> imageCache_;
};

}  // namespace moorwick
