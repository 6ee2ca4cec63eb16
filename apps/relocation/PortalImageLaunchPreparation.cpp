#include "apps/relocation/PortalImageLaunchPreparation.hpp"

#include <mutex>

namespace moorwick {
namespace {

std::mutex& computationLock() {
    static std::mutex lock;
    return lock;
}

PortalImageLaunchPreparation::Computation& installed() {
    static PortalImageLaunchPreparation::Computation computation;
    return computation;
}

}  // namespace

void PortalImageLaunchPreparation::Metadata::apply(plist::Value& info) const {
    if (helperPath) info.set(helperPathKey, *helperPath);
    else info.erase(helperPathKey);
    if (image) info.set(imageRecordKey, plist::Data(image->begin(), image->end()));
    else info.erase(imageRecordKey);
}

bool PortalImageLaunchPreparation::Metadata::matches(const plist::Value& info) const {
    const plist::Value* helper = info.find(helperPathKey);
    const plist::Value* record = info.find(imageRecordKey);
    if (helperPath) {
        if (!helper || !helper->stringValue() || *helper->stringValue() != *helperPath) return false;
    } else if (helper) {
        return false;
    }
    if (image) {
        const plist::Data* data = record ? record->dataValue() : nullptr;
        return data && std::string(data->begin(), data->end()) == *image;
    }
    return record == nullptr;
}

PortalImageLaunchPreparation::Metadata PortalImageLaunchPreparation::metadata(const std::string& targetPath,
                                                                              const std::string& identifier,
                                                                              const plist::Value& previous) {
    Computation computation;
    {
        std::lock_guard guard(computationLock());
        computation = installed();
    }
    if (!computation) return {};
    return computation(targetPath, identifier, previous);
}

void PortalImageLaunchPreparation::install(Computation computation) {
    std::lock_guard guard(computationLock());
    installed() = std::move(computation);
}

}  // namespace moorwick
