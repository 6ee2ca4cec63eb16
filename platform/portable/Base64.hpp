#pragma once
// Base64 in the standard alphabet with padding, as the platform's JSON
// encoder writes binary data.
#include <optional>
#include <string>

namespace moorwick::base64 {

std::string encode(const std::string& bytes);
// nullopt for text that is not padded standard Base64.
std::optional<std::string> decode(const std::string& text);

}  // namespace moorwick::base64
