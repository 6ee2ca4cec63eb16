#pragma once
// One lock file per application, named after its bundle identifier, that keeps
// a relocated application from starting while the main program moves its data.
// A launch takes it shared, a data operation exclusive; neither ever waits.
// Built into both the stub launcher and the main program.
#include "platform/portable/Error.hpp"
#include "platform/portable/TextKey.hpp"

#include <memory>
#include <string>
#include <vector>

namespace moorwick {

class ApplicationLaunchGate {
public:
    // Holding a lease is holding the lock; the last reference closes the
    // descriptor, which releases it.
    class Lease {
    public:
        explicit Lease(int descriptor) : descriptor_(descriptor) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        int descriptor() const { return descriptor_; }

    private:
        int descriptor_;
    };

    class Failure : public Error {
    public:
        enum class Case { busy = 1, inspection = 2 };
        static constexpr const char* domain = "Moorwick.ApplicationLaunchGate.Failure";
        explicit Failure(Case c) : Error(domain, static_cast<int>(c), c == Case::busy ? "busy" : "inspection"), case_(c) {}
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    static constexpr const char* busyMessage = textKey("正在迁移或迁回应用数据，请等待完成后再打开。");
    static constexpr const char* unavailableMessage = textKey("无法确认应用数据迁移状态，请打开 Moorwick 检查后重试。");

    // What a refused launch tells the user, in the first of the languages
    // the launcher's texts serve: the busy text when a data operation holds
    // the lock, the unavailable text for every other refusal.
    static std::string message(bool busy, const std::vector<std::string>& languages);
    // The same in the user's preferred languages.
    static std::string message(bool busy);

    // ~/Library/Application Support/Moorwick/launch-locks
    static std::string defaultDirectory();
    // The lock file's name: lower-case hex SHA-256 of the identifier as given, and ".lock".
    static std::string lockFileName(const std::string& bundleIdentifier);

    // Throws Failure, or the file-system error of creating the directory.
    static std::shared_ptr<Lease> acquire(const std::string& bundleIdentifier, bool migrating,
                                          const std::string& directory = defaultDirectory());
};

}  // namespace moorwick
