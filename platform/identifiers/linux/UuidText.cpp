#include "platform/identifiers/UuidText.hpp"

#include <cctype>
#include <uuid/uuid.h>

namespace moorwick::uuid_text {

std::string random() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

bool isValid(const std::string& text) {
    uuid_t id;
    return text.size() == 36 && uuid_parse(text.c_str(), id) == 0;
}

std::string canonical(const std::string& text) {
    if (!isValid(text)) return text;
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace moorwick::uuid_text
