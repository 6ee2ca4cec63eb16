#pragma once
// Pieces shared by the two ACL readers and writers of this folder
// (AccessControlList, DescriptorMetadata): the owner of a libacl object and
// the tags of the program's ACL text. Not for use outside platform/.
#include <acl/libacl.h>
#include <string>
#include <sys/acl.h>

namespace moorwick::acl_support {

inline constexpr const char* kAccessTag = "access:\n";
inline constexpr const char* kDefaultTag = "default:\n";

// Frees the libacl object it holds when it goes out of scope.
struct Acl {
    acl_t value = nullptr;
    Acl() = default;
    explicit Acl(acl_t held) : value(held) {}
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    ~Acl() {
        if (value) acl_free(value);
    }
};

// Splits the program's ACL text into its access and default parts.
inline void split(const std::string& text, std::string& access, std::string& def) {
    const std::string a = kAccessTag, d = kDefaultTag;
    auto dpos = text.find(d);
    std::string head = dpos == std::string::npos ? text : text.substr(0, dpos);
    if (head.rfind(a, 0) == 0) access = head.substr(a.size());
    if (dpos != std::string::npos) def = text.substr(dpos + d.size());
}

}  // namespace moorwick::acl_support
