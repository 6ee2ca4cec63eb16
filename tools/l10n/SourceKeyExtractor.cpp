#include "tools/l10n/SourceKeyExtractor.hpp"

#include "platform/portable/Utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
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

struct EnclosingCall {
    std::string callee;
    std::string owner;
    int argument = 0;  // which of the call's arguments holds the position, from 0
    size_t calleeBegin = std::string::npos;  // where the callee's name starts, when there is one
};

// The identifier(s) before the parenthesis or brace that encloses position `at`.
EnclosingCall enclosingCall(const std::string& s, size_t at) {
    int depth = 0;
    int commas = 0;
    size_t i = at;
    while (i > 0) {
        char c = s[--i];
        if (c == ')' || c == '}' || c == ']') {
            ++depth;
        } else if (c == '(' || c == '{' || c == '[') {
            if (depth == 0) {
                if (c == '[') return {};
                break;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            ++commas;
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
    const size_t calleeBegin = pos;
    std::string owner = word(pos);
    // `return {Case::x, "text"}` builds the function's own return type: the
    // type before the function's name is what the literal initialises.
    if (s[i] == '{' && callee == "return") owner = returnTypeOfFunctionAround(s, i, word);
    return {callee, owner, commas, calleeBegin};
}

// The call a text really goes to: a text only made a string on its way
// (`report(std::string("…"))`, `std::string{"…"} + more`) belongs to the call
// around that conversion, wherever the conversion stands in it.
EnclosingCall receivingCall(const std::string& s, size_t at) {
    EnclosingCall call = enclosingCall(s, at);
    while ((call.callee == "string" || call.callee == "QString") && call.argument == 0 &&
           call.calleeBegin != std::string::npos && call.calleeBegin > 0)
        call = enclosingCall(s, call.calleeBegin);
    return call;
}


// The literals of a source, without their calls, and in `code` the source with
// comments and the insides of literals blanked, so that a bracket or comma
// written in a text never counts as code.
std::vector<SourceKeyExtractor::Literal> lexSourceLiterals(const std::string& s, std::string& code) {
    using Literal = SourceKeyExtractor::Literal;
    std::vector<Literal> out;
    code = s;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < code.size(); ++k)
            if (code[k] != '\n') code[k] = ' ';
    };
    std::string current;
    bool inLiteral = false;  // collecting adjacent literals into `current`
    size_t start = 0, end = 0;
    size_t i = 0;
    auto flush = [&] {
        if (inLiteral) out.push_back({current, {}, {}, 0, start, end});
        current.clear();
        inLiteral = false;
    };
    while (i < s.size()) {
        char c = s[i];
        if (s.compare(i, 2, "//") == 0) {
            auto nl = s.find('\n', i);
            size_t next = nl == std::string::npos ? s.size() : nl + 1;
            blank(i, next);
            i = next;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            auto close = s.find("*/", i + 2);
            size_t next = close == std::string::npos ? s.size() : close + 2;
            blank(i, next);
            i = next;
            continue;
        }
        if (c == '\'') {
            // A character literal, or a digit separator (1'000) which ends at once.
            ++i;
            if (i > 1 && std::isalnum(static_cast<unsigned char>(s[i - 2]))) continue;
            size_t from = i;
            while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
            blank(from, i);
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
            blank(i + 1, close + delimiter.size() - 1);
            i = close + delimiter.size();
            end = i;
            continue;
        }
        if (c == '"') {
            if (!inLiteral) start = i;
            ++i;
            size_t from = i;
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
            blank(from, i);
            ++i;
            end = i;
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

bool endsWithWord(const std::string& w, const std::string& tail) {
    return w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
}

// `logError` and `logFailure` only write the log.
bool isLoggingName(const std::string& w) {
    return w.size() > 3 && w.rfind("log", 0) == 0 && std::isupper(static_cast<unsigned char>(w[3]));
}

// `lookup` is also the name of many a store's member, which is why no helper
// is ever recognised through it.
bool isTranslatorName(const std::string& name, bool lookupCounts = true) {
    if (lookupCounts && name == "lookup") return true;
    static const char* translators[] = {"tr", "translated", "textOf", "textKey"};
    for (const char* t : translators)
        if (name == t) return true;
    // localized, localizedFormat, localizedTemplate and the helpers that wrap
    // them; localizedDescription takes an error, not a key.
    return name.rfind("localized", 0) == 0 && (lookupCounts || name != "localizedDescription");
}

bool isIdentifier(const std::string& w) {
    if (w.empty() || std::isdigit(static_cast<unsigned char>(w[0]))) return false;
    return std::all_of(w.begin(), w.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string trimmedText(const std::string& w) {
    size_t a = 0, b = w.size();
    while (a < b && std::isspace(static_cast<unsigned char>(w[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(w[b - 1]))) --b;
    return w.substr(a, b - a);
}

bool isOpening(char c) { return c == '(' || c == '[' || c == '{'; }
bool isClosing(char c) { return c == ')' || c == ']' || c == '}'; }

// The position of the bracket that closes the one opened at `open`, or npos.
size_t matchingClose(const std::string& code, size_t open) {
    int depth = 0;
    for (size_t k = open; k < code.size(); ++k) {
        if (isOpening(code[k])) ++depth;
        else if (isClosing(code[k]) && --depth == 0) return k;
    }
    return std::string::npos;
}

// The position of the bracket that opens the one closed at `close`, or npos.
size_t matchingOpen(const std::string& code, size_t close) {
    int depth = 0;
    for (size_t k = close + 1; k-- > 0;) {
        if (isClosing(code[k])) ++depth;
        else if (isOpening(code[k]) && --depth == 0) return k;
    }
    return std::string::npos;
}

// The texts between the top-level commas of code[from, to).
std::vector<std::string> splitArguments(const std::string& code, size_t from, size_t to) {
    std::vector<std::string> parts;
    int depth = 0, angles = 0;
    size_t startOfPart = from;
    for (size_t k = from; k < to; ++k) {
        char c = code[k];
        if (isOpening(c)) ++depth;
        else if (isClosing(c)) --depth;
        else if (c == '<') ++angles;
        else if (c == '>' && angles > 0) --angles;
        else if (c == ',' && depth == 0 && angles == 0) {
            parts.push_back(code.substr(startOfPart, k - startOfPart));
            startOfPart = k + 1;
        }
    }
    if (to > from) parts.push_back(code.substr(startOfPart, to - startOfPart));
    return parts;
}

// The last identifier of a parameter declaration ("const char* key = nullptr"
// gives "key"); empty when its type cannot hold a text (an error, a count).
std::string textParameterName(std::string declaration) {
    auto eq = declaration.find('=');
    if (eq != std::string::npos) declaration.resize(eq);
    declaration = trimmedText(declaration);
    size_t e = declaration.size();
    size_t b = e;
    while (b > 0 && (std::isalnum(static_cast<unsigned char>(declaration[b - 1])) || declaration[b - 1] == '_')) --b;
    const std::string type = declaration.substr(0, b);
    static const char* textTypes[] = {"char", "string", "String", "auto"};
    if (std::none_of(std::begin(textTypes), std::end(textTypes),
                     [&](const char* t) { return type.find(t) != std::string::npos; }))
        return {};
    return declaration.substr(b, e - b);
}

std::string wordEndingAt(const std::string& code, size_t& pos) {
    while (pos > 0 && std::isspace(static_cast<unsigned char>(code[pos - 1]))) --pos;
    size_t e = pos;
    while (pos > 0 && isWordChar(code[pos - 1])) --pos;
    std::string w = code.substr(pos, e - pos);
    auto colon = w.find_last_of(':');
    return colon == std::string::npos ? w : w.substr(colon + 1);
}

struct EnclosingFunction {
    std::string name;
    std::vector<std::string> parameters;
};

// The named function or lambda (`auto name = [...](...) {...}`) whose body
// holds `at`; blocks of if, for, while, switch and catch are looked through.
std::optional<EnclosingFunction> enclosingFunction(const std::string& code, size_t at) {
    size_t k = at;
    // Parameters of unnamed lambdas walked out of: they hide the outer function's of the same name.
    std::set<std::string> hidden;
    while (k > 0) {
        --k;
        if (isClosing(code[k])) {
            size_t open = matchingOpen(code, k);
            if (open == std::string::npos) return std::nullopt;
            k = open;
            continue;
        }
        if (code[k] != '{') continue;
        // Before the body: qualifiers, maybe a trailing return type, then the parameter list.
        size_t pos = k;
        for (;;) {
            size_t before = pos;
            std::string w = wordEndingAt(code, pos);
            if (w == "const" || w == "noexcept" || w == "override" || w == "final" || w == "mutable") continue;
            pos = before;
            break;
        }
        {
            // `-> Type` between the parameters and the body.
            size_t p = pos;
            while (p > 0 && (isWordChar(code[p - 1]) || std::isspace(static_cast<unsigned char>(code[p - 1])) ||
                             code[p - 1] == '<' || code[p - 1] == '>' || code[p - 1] == '*' || code[p - 1] == '&')) {
                if (p >= 2 && code[p - 1] == '>' && code[p - 2] == '-') break;
                --p;
            }
            if (p >= 2 && code[p - 1] == '>' && code[p - 2] == '-') pos = p - 2;
        }
        while (pos > 0 && std::isspace(static_cast<unsigned char>(code[pos - 1]))) --pos;
        if (pos == 0 || code[pos - 1] != ')') continue;
        size_t close = pos - 1;
        size_t open = matchingOpen(code, close);
        if (open == std::string::npos) return std::nullopt;
        size_t namePos = open;
        while (namePos > 0 && std::isspace(static_cast<unsigned char>(code[namePos - 1]))) --namePos;
        EnclosingFunction function;
        for (const auto& parameter : splitArguments(code, open + 1, close))
            function.parameters.push_back(textParameterName(parameter));
        if (namePos > 0 && code[namePos - 1] == ']') {
            size_t capture = matchingOpen(code, namePos - 1);
            if (capture == std::string::npos) return std::nullopt;
            size_t p = capture;
            while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
            if (p == 0 || code[p - 1] != '=' || (p >= 2 && std::strchr("=!<>", code[p - 2]))) {
                // An unnamed lambda (one a helper returns or hands on) uses
                // what it captures of the function around it.
                for (const auto& parameter : function.parameters)
                    if (!parameter.empty()) hidden.insert(parameter);
                k = capture;
                continue;
            }
            --p;
            function.name = wordEndingAt(code, p);
        } else {
            size_t p = namePos;
            function.name = wordEndingAt(code, p);
            static const char* blocks[] = {"if", "for", "while", "switch", "catch"};
            if (std::any_of(std::begin(blocks), std::end(blocks), [&](const char* b) { return function.name == b; })) {
                k = open;  // a block inside the function: keep walking out
                continue;
            }
        }
        if (!isIdentifier(function.name)) return std::nullopt;
        for (auto& parameter : function.parameters)
            if (hidden.count(parameter)) parameter.clear();
        return function;
    }
    return std::nullopt;
}


}  // namespace

std::set<SourceKeyExtractor::Helper> SourceKeyExtractor::translatingHelpers(const std::string& source,
                                                                            const std::set<Helper>& known) {
    std::string code;
    lexSourceLiterals(source, code);
    std::set<Helper> found;
    for (size_t open = code.find('('); open != std::string::npos; open = code.find('(', open + 1)) {
        size_t p = open;
        const std::string callee = wordEndingAt(code, p);
        if (!isIdentifier(callee)) continue;
        // A member call (`store.add(name)`) names some object's function, not a helper of the sources.
        while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
        if (p > 0 && (code[p - 1] == '.' || (p > 1 && code[p - 1] == '>' && code[p - 2] == '-'))) continue;
        const bool translator = isTranslatorName(callee, false);
        // An error translates the texts it is made of where it is shown.
        const bool error = !isLoggingName(callee) && (endsWithWord(callee, "Error") || endsWithWord(callee, "Failure"));
        size_t close = matchingClose(code, open);
        if (close == std::string::npos) continue;
        auto arguments = splitArguments(code, open + 1, close);
        for (size_t index = 0; index < arguments.size(); ++index) {
            if (!(translator && index == 0) && !error && !known.count({callee, static_cast<int>(index)})) continue;
            std::string argument = trimmedText(arguments[index]);
            // `*failure`: the text an optional parameter holds.
            if (!argument.empty() && argument[0] == '*') argument = trimmedText(argument.substr(1));
            if (!isIdentifier(argument)) continue;
            auto function = enclosingFunction(code, open);
            if (!function) continue;
            for (size_t n = 0; n < function->parameters.size(); ++n)
                if (function->parameters[n] == argument) found.insert({function->name, static_cast<int>(n)});
        }
    }
    return found;
}

std::vector<SourceKeyExtractor::Literal> SourceKeyExtractor::constantUses(const std::string& source) {
    std::string code;
    auto texts = lexSourceLiterals(source, code);
    // `kName = "..."`: the names a literal is given where it is declared.
    std::vector<std::pair<std::string, const Literal*>> constants;
    std::vector<size_t> declarations;
    for (const auto& literal : texts) {
        size_t p = literal.begin;
        while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
        if (p < 2 || code[p - 1] != '=' || std::strchr("=!<>+-*/|&", code[p - 2])) continue;
        --p;
        while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
        if (p >= 2 && code[p - 1] == ']' && code[p - 2] == '[') p -= 2;
        size_t e = p;
        while (p > 0 && (std::isalnum(static_cast<unsigned char>(code[p - 1])) || code[p - 1] == '_')) --p;
        std::string name = code.substr(p, e - p);
        if (!isIdentifier(name)) continue;
        // An assignment to a member (`item.title = "..."`) declares nothing.
        size_t q = p;
        while (q > 0 && std::isspace(static_cast<unsigned char>(code[q - 1]))) --q;
        if (q > 0 && (code[q - 1] == '.' || code[q - 1] == '>' || code[q - 1] == ',' || code[q - 1] == '(')) continue;
        constants.emplace_back(std::move(name), &literal);
        declarations.push_back(p);
    }
    std::vector<Literal> uses;
    for (size_t c = 0; c < constants.size(); ++c) {
        const auto& [name, literal] = constants[c];
        for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + name.size())) {
            if (at == declarations[c]) continue;
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_' || code[at - 1] == '.'))
                continue;
            size_t after = at + name.size();
            if (after < code.size() && (std::isalnum(static_cast<unsigned char>(code[after])) || code[after] == '_'))
                continue;
            auto call = receivingCall(code, at);
            uses.push_back({literal->text, std::move(call.callee), std::move(call.owner), call.argument, at, after});
        }
    }
    return uses;
}

bool SourceKeyExtractor::isTranslationKey(const Literal& literal, const std::set<Helper>& helpers) {
    if (!containsChinese(literal.text)) return false;
    if (isTranslatorName(literal.callee)) return true;
    if (helpers.count({literal.callee, literal.argument})) return true;
    // Errors (`...Error`, `...Failure`, and factories such as `cocoaError`)
    // translate their source text where they are shown; `logError` and
    // `logFailure` only write the log.
    for (const std::string* w : {&literal.callee, &literal.calleeOwner})
        if (!isLoggingName(*w) && (endsWithWord(*w, "Error") || endsWithWord(*w, "Failure"))) return true;
    return false;
}

bool SourceKeyExtractor::containsChinese(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xF0) != 0xE0 || i + 2 >= text.size()) continue;
        uint32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF)) return true;
        // Chinese punctuation ("、", "：") alone is still a text each language writes its own way.
        if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
    }
    return false;
}


std::vector<SourceKeyExtractor::Literal> SourceKeyExtractor::literals(const std::string& s) {
    std::string code;
    auto out = lexSourceLiterals(s, code);
    for (auto& literal : out) {
        auto call = receivingCall(code, literal.begin);
        literal.callee = std::move(call.callee);
        literal.calleeOwner = std::move(call.owner);
        literal.argument = call.argument;
    }
    return out;
}

std::set<std::string> SourceKeyExtractor::keysInFolders(const std::vector<std::string>& folders) {
    std::vector<std::string> files;
    for (const auto& f : folders) walk(f, files);
    std::vector<std::string> sources;
    std::string headers;  // every header's code, where the helpers other files may call are declared
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        sources.push_back(ss.str());
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".hpp") == 0) {
            std::string code;
            lexSourceLiterals(sources.back(), code);
            headers += code;
        }
    }
    auto declaredInHeader = [&](const std::string& name) {
        for (size_t at = headers.find(name); at != std::string::npos; at = headers.find(name, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(headers[at - 1])) || headers[at - 1] == '_')) continue;
            size_t after = at + name.size();
            while (after < headers.size() && std::isspace(static_cast<unsigned char>(headers[after]))) ++after;
            if (after < headers.size() && headers[after] == '(') return true;
        }
        return false;
    };
    // A helper may wrap another helper of its file (gathered until nothing new
    // turns up). One that a header declares serves every file; any other is
    // the file's own, since short names such as `count`, `run` or
    // `logFailure` name unrelated functions in different files.
    std::set<Helper> shared;
    std::vector<std::set<Helper>> own(sources.size());
    for (size_t n = 0; n < sources.size(); ++n) {
        for (;;) {
            auto more = translatingHelpers(sources[n], own[n]);
            if (more.size() == own[n].size()) break;
            own[n] = std::move(more);
        }
        for (const auto& helper : own[n])
            if (declaredInHeader(helper.first)) shared.insert(helper);
    }
    std::set<std::string> keys;
    for (size_t n = 0; n < sources.size(); ++n) {
        std::set<Helper> helpers = shared;
        helpers.insert(own[n].begin(), own[n].end());
        for (auto& literal : literals(sources[n]))
            if (isTranslationKey(literal, helpers)) keys.insert(literal.text);
        for (auto& use : constantUses(sources[n]))
            if (isTranslationKey(use, helpers)) keys.insert(use.text);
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
