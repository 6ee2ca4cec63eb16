#include "tools/l10n/SourceKeyExtractor.hpp"

#include "platform/portable/Utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace moorwick {
namespace {

void walk(const std::string& path, std::vector<std::string>& files) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        auto dot = path.find_last_of('.');
        std::string ext = dot == std::string::npos ? "" : path.substr(dot);
        if (ext == ".cpp" || ext == ".hpp") files.push_back(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) walk(path + "/" + n, files);
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// The return type of the function whose body holds position `at`: the word
// before the function's name, found by walking out to the body's opening
// brace and back over the parameter list. Empty when it cannot be told.
template <typename Word>
std::string returnTypeOfFunctionAround(const std::string& s, size_t at, Word word) {
    int depth = 0;
    size_t i = at;
    while (i > 0) {
        char c = s[--i];
        if (c == '}' || c == ')') ++depth;
        else if (c == '{' || c == '(') {
            if (depth == 0) {
                if (c == '(') return {};
                break;
            }
            --depth;
        }
        if (i == 0) return {};
    }
    // Skip qualifiers between the parameter list and the body.
    size_t pos = i;
    for (;;) {
        while (pos > 0 && std::isspace(static_cast<unsigned char>(s[pos - 1]))) --pos;
        if (pos == 0) return {};
        if (s[pos - 1] == ')') break;
        size_t end = pos;
        while (pos > 0 && isWordChar(s[pos - 1])) --pos;
        const std::string qualifier = s.substr(pos, end - pos);
        if (qualifier != "const" && qualifier != "noexcept" && qualifier != "override" && qualifier != "final")
            return {};
    }
    depth = 0;
    while (pos > 0) {
        char c = s[--pos];
        if (c == ')') ++depth;
        else if (c == '(' && --depth == 0) break;
        if (pos == 0) return {};
    }
    word(pos);  // the function's name
    return word(pos);
}

// The identifier(s) before the parenthesis or brace that encloses position `at`.
std::pair<std::string, std::string> enclosingCall(const std::string& s, size_t at) {
    int depth = 0;
    size_t i = at;
    while (i > 0) {
        char c = s[--i];
        if (c == ')' || c == '}') {
            ++depth;
        } else if (c == '(' || c == '{') {
            if (depth == 0) break;
            --depth;
        } else if (c == ';' && depth == 0) {
            return {};
        }
        if (i == 0) return {};
    }
    auto word = [&](size_t& pos) {
        while (pos > 0 && std::isspace(static_cast<unsigned char>(s[pos - 1]))) --pos;
        size_t end = pos;
        while (pos > 0 && isWordChar(s[pos - 1])) --pos;
        std::string w = s.substr(pos, end - pos);
        auto colon = w.find_last_of(':');
        return colon == std::string::npos ? w : w.substr(colon + 1);
    };
    size_t pos = i;
    std::string callee = word(pos);
    std::string owner = word(pos);
    // `return {Case::x, "text"}` builds the function's own return type: the
    // type before the function's name is what the literal initialises.
    if (s[i] == '{' && callee == "return") owner = returnTypeOfFunctionAround(s, i, word);
    return {callee, owner};
}

}  // namespace

bool SourceKeyExtractor::isTranslationKey(const Literal& literal) {
    if (!containsChinese(literal.text)) return false;
    static const char* translators[] = {"tr", "lookup", "translated", "textOf"};
    for (const char* t : translators)
        if (literal.callee == t) return true;
    // localized, localizedFormat, localizedTemplate and the helpers that wrap them.
    if (literal.callee.rfind("localized", 0) == 0) return true;
    auto endsWith = [](const std::string& w, const std::string& tail) {
        return w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Errors (`...Error`, `...Failure`) translate their source text where they are shown.
    for (const std::string* w : {&literal.callee, &literal.calleeOwner})
        if (endsWith(*w, "Error") || endsWith(*w, "Failure")) return true;
    return false;
}

bool SourceKeyExtractor::containsChinese(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xF0) != 0xE0 || i + 2 >= text.size()) continue;
        uint32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF)) return true;
    }
    return false;
}

std::vector<SourceKeyExtractor::Literal> SourceKeyExtractor::literals(const std::string& s) {
    std::vector<Literal> out;
    std::string current;
    bool inLiteral = false;  // collecting adjacent literals into `current`
    size_t start = 0;
    size_t i = 0;
    auto flush = [&] {
        if (inLiteral) {
            auto [callee, owner] = enclosingCall(s, start);
            out.push_back({current, callee, owner});
        }
        current.clear();
        inLiteral = false;
    };
    while (i < s.size()) {
        char c = s[i];
        if (s.compare(i, 2, "//") == 0) {
            auto nl = s.find('\n', i);
            i = nl == std::string::npos ? s.size() : nl + 1;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            auto end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 2;
            continue;
        }
        if (c == '\'') {
            // A character literal, or a digit separator (1'000) which ends at once.
            ++i;
            if (i > 1 && std::isalnum(static_cast<unsigned char>(s[i - 2]))) continue;
            while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
            auto open = s.find('(', i + 2);
            if (open == std::string::npos) break;
            std::string delimiter = ")" + s.substr(i + 2, open - i - 2) + "\"";
            auto close = s.find(delimiter, open + 1);
            if (close == std::string::npos) break;
            if (!inLiteral) start = i;
            current += s.substr(open + 1, close - open - 1);
            inLiteral = true;
            i = close + delimiter.size();
            continue;
        }
        if (c == '"') {
            if (!inLiteral) start = i;
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] != '\\') {
                    current.push_back(s[i++]);
                    continue;
                }
                char e = i + 1 < s.size() ? s[i + 1] : '\\';
                i += 2;
                switch (e) {
                    case 'n': current.push_back('\n'); break;
                    case 't': current.push_back('\t'); break;
                    case 'r': current.push_back('\r'); break;
                    case '0': current.push_back('\0'); break;
                    case 'u':
                    case 'U': {
                        size_t len = e == 'u' ? 4 : 8;
                        utf8::append(current, static_cast<uint32_t>(std::stoul(s.substr(i, len), nullptr, 16)));
                        i += len;
                        break;
                    }
                    default: current.push_back(e);
                }
            }
            ++i;
            inLiteral = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        flush();
        ++i;
    }
    flush();
    return out;
}

std::set<std::string> SourceKeyExtractor::keysInFolders(const std::vector<std::string>& folders) {
    std::vector<std::string> files;
    for (const auto& f : folders) walk(f, files);
    std::set<std::string> keys;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        for (auto& literal : literals(ss.str()))
            if (isTranslationKey(literal)) keys.insert(literal.text);
    }
    return keys;
}

std::set<std::string> SourceKeyExtractor::literalsInFolders(const std::vector<std::string>& folders) {
    std::vector<std::string> files;
    for (const auto& f : folders) walk(f, files);
    std::set<std::string> texts;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        for (auto& literal : literals(ss.str())) texts.insert(std::move(literal.text));
    }
    return texts;
}

}  // namespace moorwick
