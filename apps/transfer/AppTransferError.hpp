#pragma once
// A refusal of an application transfer: the user text (most say what was
// kept in place) and the path it concerns. Shown as the translated text, a
// line feed and the path.
#include "platform/portable/Error.hpp"

#include <exception>
#include <string>
#include <vector>

namespace moorwick {

class AppTransferError : public Error {
public:
    static constexpr const char* domain = "Moorwick.AppTransfer";
    static constexpr int code = 1;

    // `texts` are Chinese source texts, each translated on its own and joined by line feeds.
    AppTransferError(std::vector<std::string> texts, std::string path);
    AppTransferError(std::string text, std::string path) : AppTransferError(std::vector<std::string>{std::move(text)}, std::move(path)) {}

    const std::vector<std::string>& texts() const { return texts_; }
    const std::string& path() const { return path_; }
    std::string userText() const;

private:
    std::vector<std::string> texts_;
    std::string path_;
};

// The description a person reads of any error a transfer step throws: a
// refusal's texts over its path, any other failure as `failureText` says it.
std::string describeError(const std::exception_ptr& error);

}  // namespace moorwick
