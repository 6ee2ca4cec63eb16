/*
 * Announces the end of a job as a system notification and leads a click on it back to that job.
 * The text is built on the caller's thread; the permission check and the delivery follow on a
 * detached thread that holds the service weakly. The job id travels in the notification's user
 * information: the deliverer writes it, didReceive reads it and passes it to the open handler.
 * Clicks from the system arrive once installAsDelegate has run. The status kept under mutex_ is
 * the last one published, not a live query.
 */
#include "tasks/MigrationNotificationService.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/diagnostics/MainBundleInfo.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <thread>
#include <vector>

namespace moorwick {
namespace {

constexpr int32_t summaryLength = 120;

std::mutex activatorMutex;
std::function<void()>& activator() {
    static std::function<void()> f;
    return f;
}

using AuthorizationStatus = MigrationNotificationService::AuthorizationStatus;

AuthorizationStatus fromPlatform(user_notifications::Authorization a) {
    switch (a) {
        case user_notifications::Authorization::notDetermined: return AuthorizationStatus::notDetermined;
        case user_notifications::Authorization::denied: return AuthorizationStatus::denied;
        case user_notifications::Authorization::authorized: return AuthorizationStatus::authorized;
        case user_notifications::Authorization::unavailable: return AuthorizationStatus::unavailable;
    }
    return AuthorizationStatus::notDetermined;
}

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph separators.
bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Returns a view into the characters of the argument, not a copy, so the text behind it must
// outlive the result and stay unchanged. Steps by whole code points, two units for a surrogate
// pair.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0, end = text.length();
    while (start < end) {
        UChar32 c = text.char32At(start);
        if (!u_isUWhiteSpace(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        UChar32 c = text.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return text.tempSubStringBetween(start, end);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

MigrationNotificationService& MigrationNotificationService::shared() { return *sharedPointer(); }

std::shared_ptr<MigrationNotificationService> MigrationNotificationService::sharedPointer() {
    // The pointer is never deleted, so exit does not destroy the service under a detached thread
    // that still uses it.
    static std::shared_ptr<MigrationNotificationService>* service =
        new std::shared_ptr<MigrationNotificationService>(std::make_shared<MigrationNotificationService>(
            UserDefaults::standard(), std::make_shared<SystemMigrationNotificationDeliverer>()));
    return *service;
}

MigrationNotificationService::MigrationNotificationService(UserDefaults& defaults,
                                                           std::shared_ptr<Delivering> deliverer,
                                                           std::function<void(const std::string&)> openJobHandler)
    : defaults_(defaults),
      deliverer_(std::move(deliverer)),
      openJobHandler_(openJobHandler ? std::move(openJobHandler) : &MigrationNotificationService::defaultOpenJob) {}

// On unless switched off: a missing value and one that does not read as a boolean both count as
// enabled.
bool MigrationNotificationService::isEnabled() const {
    auto value = defaults_.object(enabledKey);
    if (!value) return true;
    return value->boolValue().value_or(true);
}

MigrationNotificationService::AuthorizationStatus MigrationNotificationService::authorizationStatus() const {
    std::lock_guard lock(mutex_);
    return authorizationStatus_;
}

void MigrationNotificationService::publish(AuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    authorizationStatus_ = status;
}

// The thread shares ownership of the deliverer, so the query can finish after the service is gone;
// the future still becomes ready. Publishing comes before the promise is set, so a caller that
// waited reads the new status.
std::shared_future<void> MigrationNotificationService::refreshAuthorizationStatus() {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    std::thread([self = weak_from_this(), deliverer = deliverer_, done] {
        auto status = deliverer->authorizationStatus();
        if (auto service = self.lock()) service->publish(status);
        done->set_value();
    }).detach();
    return future;
}

// Blocks until the deliverer has answered; notify calls it on its worker thread. Denied and
// unavailable return without asking the user again.
bool MigrationNotificationService::requestAuthorizationIfNeeded() {
    auto status = deliverer_->authorizationStatus();
    publish(status);
    if (status == AuthorizationStatus::authorized) return true;
    if (status != AuthorizationStatus::notDetermined) return false;
    const bool granted = deliverer_->requestAuthorization();
    publish(deliverer_->authorizationStatus());
    if (!granted) AppLogger::shared().log("用户未授予系统通知权限", LogLevel::info);
    return granted;
}

std::optional<MigrationNotificationService::Payload> MigrationNotificationService::payload(
    const MigrationJob& job) const {
    if (!isEnabled()) return std::nullopt;
    // One copy serves both the status and the message below, so they belong to the same moment
    // even if the job changes meanwhile.
    const auto state = job.state();
    Outcome outcome;
    if (state.status == MigrationJob::Status::completed) outcome = Outcome::completed;
    else if (state.status == MigrationJob::Status::attention) outcome = Outcome::attention;
    else return std::nullopt;

    std::string text = job.title();
    const std::string prefix = "正在";
    // The prefix words a title for work under way: "正在迁移 X" becomes "迁移 X". A title that does not
    // start with it stays whole.
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    Payload p;
    p.jobID = job.id;
    p.outcome = outcome;
    if (outcome == Outcome::completed) {
        p.title = localized("迁移任务已完成");
        p.body = text;
    } else {
        p.title = localized("迁移任务需要处理");
        p.body = text;
        if (auto summary = summarizeDetail(state.message.rendered())) p.body += "\n" + *summary;
    }
    // Depends on the job id and the outcome alone: job J gives "moorwick-migration-J-done" or
    // "moorwick-migration-J-attention", and a repeated announcement of the same outcome carries
    // the same identifier.
    p.identifier = "moorwick-migration-" + job.id + (outcome == Outcome::completed ? "-done" : "-attention");
    return p;
}

// The job must not be null. It is read before the thread starts, so the notification shows it as
// it was at the call and the worker needs only its copy of the payload.
std::optional<std::shared_future<void>> MigrationNotificationService::notify(const std::shared_ptr<MigrationJob>& job) {
    auto p = payload(*job);
    if (!p) return std::nullopt;
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    std::thread([self = weak_from_this(), payload = *p, done] {
        // Fulfils the promise on each way out: service gone, no permission, delivered or refused.
        // The future thus says that the attempt is over, not that anything was shown. Declared
        // before the service pointer, it is destroyed after it, so a waiter wakes once this thread
        // has let go of the service.
        struct Done {
            std::shared_ptr<std::promise<void>> promise;
            ~Done() { promise->set_value(); }
        } end{done};
        auto service = self.lock();
        if (!service) return;
        if (!service->requestAuthorizationIfNeeded()) return;
        try {
            service->deliverer_->deliver(payload);
        } catch (const Error& error) {
            LogDetails details{{"job_id", payload.jobID}};
            for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
            AppLogger::shared().logContext("发送系统通知失败", details, LogLevel::error);
        }
    }).detach();
    return future;
}

std::optional<std::string> MigrationNotificationService::summarizeDetail(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const icu::UnicodeString all = icu::UnicodeString::fromUTF8(*text);
    int32_t start = 0;
    // The bound includes the length, so empty text, or the empty rest after a final line break,
    // gets one pass and leaves through the break below.
    while (start <= all.length()) {
        int32_t end = start;
        while (end < all.length() && !isLineBreak(all.char32At(end))) end += U16_LENGTH(all.char32At(end));
        icu::UnicodeString line = trimmed(all.tempSubStringBetween(start, end));
        if (!line.isEmpty()) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> characters(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            // Without an iterator the line goes out uncut rather than not at all.
            if (U_FAILURE(status)) return utf8(line);
            // Counted in user-perceived characters, so a cut never splits one.
            characters->setText(line);
            characters->first();
            int32_t count = 0, cut = line.length();
            for (int32_t next = characters->next(); next != icu::BreakIterator::DONE; next = characters->next()) {
                // The cut is noted at character 120 but used only when a 121st exists: a line of
                // exactly 120 comes back whole, one of 121 as its first 120 and an ellipsis.
                if (++count == summaryLength) cut = next;
                if (count > summaryLength) return utf8(line.tempSubString(0, cut)) + "…";
            }
            return utf8(line);
        }
        if (end >= all.length()) break;
        // Steps over one break character. A carriage return plus line feed thus leaves an empty
        // line between them, which is skipped as blank.
        start = end + U16_LENGTH(all.char32At(end));
    }
    return std::nullopt;
}

void MigrationNotificationService::openSystemNotificationSettings() {
    if (!workspace::openURL("x-apple.systempreferences:com.apple.Notifications-Settings.extension"))
        workspace::openURL("x-apple.systempreferences:com.apple.preference.notifications");
}

// Ignores user information without a valid UUID. The thread has its own copy of the handler, so it
// neither holds up the caller nor needs the service to stay alive.
void MigrationNotificationService::didReceive(const std::map<std::string, std::string>& userInfo) {
    auto it = userInfo.find(jobIDKey);
    if (it == userInfo.end() || !uuid_text::isValid(it->second)) return;
    std::thread([handler = openJobHandler_, id = uuid_text::canonical(it->second)] { handler(id); }).detach();
}

void MigrationNotificationService::installAsDelegate() {
    if (!SystemMigrationNotificationDeliverer::canUseUserNotifications()) {
        publish(AuthorizationStatus::unavailable);
        return;
    }
    // The handler holds the service weakly, so being registered does not keep it alive; clicks
    // after its end are ignored.
    user_notifications::Center::current().setResponseHandler(
        [self = weak_from_this()](const std::map<std::string, std::string>& userInfo) {
            if (auto service = self.lock()) service->didReceive(userInfo);
        });
}

void MigrationNotificationService::setApplicationActivator(std::function<void()> f) {
    std::lock_guard lock(activatorMutex);
    activator() = std::move(f);
}

void MigrationNotificationService::defaultOpenJob(const std::string& jobID) {
    std::function<void()> activate;
    {
        // Copied under the lock and called outside it, so the activator may itself call
        // setApplicationActivator without a deadlock. After a click it runs on the thread that
        // didReceive started.
        std::lock_guard lock(activatorMutex);
        activate = activator();
    }
    if (activate) activate();
    auto& center = MigrationTaskCenter::shared();
    // A job that the center does not find leads to the task list instead.
    if (auto job = center.job(jobID)) center.openJobDetail(*job);
    else center.showList();
}

std::string MigrationNotificationService::caseName(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined: return "notDetermined";
        case AuthorizationStatus::authorized: return "authorized";
        case AuthorizationStatus::denied: return "denied";
        case AuthorizationStatus::unavailable: return "unavailable";
    }
    return "notDetermined";
}

bool SystemMigrationNotificationDeliverer::canUseUserNotifications() {
    if (!process_kind::isProgram()) return false;
    if (!currentBundlePath()) return false;
    auto identifier = main_bundle::identifier();
    return identifier && !identifier->empty();
}

SystemMigrationNotificationDeliverer::SystemMigrationNotificationDeliverer(std::optional<bool> canUse)
    : canUse_(canUse) {}

bool SystemMigrationNotificationDeliverer::canUse() const { return canUse_.value_or(canUseUserNotifications()); }

MigrationNotificationService::AuthorizationStatus SystemMigrationNotificationDeliverer::authorizationStatus() {
    if (!canUse()) return AuthorizationStatus::unavailable;
    return fromPlatform(user_notifications::Center::current().authorizationStatus());
}

// False covers three cases: no usable service, a refusal, and a request that failed, which is
// logged here instead of thrown.
bool SystemMigrationNotificationDeliverer::requestAuthorization() {
    if (!canUse()) return false;
    try {
        return user_notifications::Center::current().requestAuthorization();
    } catch (const Error& error) {
        LogDetails details = AppLogger::errorDetails(error, "error");
        AppLogger::shared().logContext("请求系统通知权限失败", details, LogLevel::error);
        return false;
    }
}

// Without a usable service this returns quietly. An Error from the system passes through to
// notify, which logs it.
void SystemMigrationNotificationDeliverer::deliver(const MigrationNotificationService::Payload& payload) {
    if (!canUse()) return;
    user_notifications::Center::current().add(
        {payload.identifier, payload.title, payload.body, {{MigrationNotificationService::jobIDKey, payload.jobID}}});
}

}  // namespace moorwick
