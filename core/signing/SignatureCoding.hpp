#pragma once
// Helpers the signature record coders share (internal to core/signing).
#include "core/signing/SignatureMaterialTypes.hpp"
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::signature_coding {

// A Bool field that must be present.
bool boolean(const plist::Value& record, const char* key);
// Sets the key when the value is present, removes it otherwise.
void setOptional(plist::Value& v, const char* key, const std::optional<std::string>& s);
void setOptional(plist::Value& v, const char* key, const std::optional<bool>& b);
void setOptional(plist::Value& v, const char* key, const std::optional<int64_t>& n);
void setOptional(plist::Value& v, const char* key, const std::optional<plist::Value>& value);
plist::Value stringArray(const std::vector<std::string>& strings);
std::optional<std::vector<std::string>> optionalStringArray(const plist::Value& record, const char* key);
DataPathIdentity identity(const plist::Value& record, const char* key);
std::optional<DataPathIdentity> optionalIdentity(const plist::Value& record, const char* key);
std::optional<SignatureRemovalManifest> optionalManifest(const plist::Value& record, const char* key);
std::optional<SignatureDirectoryLocation> optionalLocation(const plist::Value& record, const char* key);
bool hasNul(const std::string& s);

}  // namespace moorwick::signature_coding

namespace moorwick::signature_coding {

// A record folder of a store: made (owner only) with its missing parents
// when absent; anything but a real folder in its place (a link, a file) is
// refused with ENOTDIR.
void prepareRecordFolder(const std::string& folder);
// Whether the folder exists as a real folder; false when absent; throws
// ENOTDIR for anything else in its place and the POSIX error of lstat.
bool recordFolderExists(const std::string& folder);

}  // namespace moorwick::signature_coding
