// /usr/bin/stat as a Mac has it: the BSD options (-f FORMAT, -L, -n, -q, -l,
// -r, -s, -x, -t TIMEFMT) and their format sequences. The GNU forms a Linux
// stat takes (-c, --format, --printf, -f for a file system) fail here as they
// fail on a Mac, so a script that would break there breaks in the world too.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char* const usage = "usage: stat [-FLnq] [-f format | -l | -r | -s | -x] [-t timestamp] [file|handle ...]\n";

// Builds the ten characters that ls -l shows: one for the type, then three rwx groups. A regular
// file keeps the leading dash, so 0100644 gives -rw-r--r--.
std::string modeString(mode_t mode) {
    std::string out(10, '-');
    if (S_ISDIR(mode)) out[0] = 'd';
    else if (S_ISLNK(mode)) out[0] = 'l';
    else if (S_ISCHR(mode)) out[0] = 'c';
    else if (S_ISBLK(mode)) out[0] = 'b';
    else if (S_ISFIFO(mode)) out[0] = 'p';
    else if (S_ISSOCK(mode)) out[0] = 's';
    const char letters[] = "rwxrwxrwx";
    // 0400 is the owner's read bit, and each step moves one bit to the right: i = 0 fills out[1]
    // with r, and i = 8 tests 01 and fills out[9] with x.
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i)) out[static_cast<size_t>(i) + 1] = letters[i];
    // The special bits share the execute places, so they have to be set after the loop. Lower case
    // means the execute bit is set too, upper case that it is not: 04755 starts with rws, 04644
    // with rwS.
    if (mode & S_ISUID) out[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) out[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) out[9] = (mode & S_IXOTH) ? 't' : 'T';
    return out;
}

// An id without an account entry prints as its number. The name is copied into the returned string
// at once, because getpwuid may reuse its storage on the next call.
std::string userName(uid_t uid) {
    if (passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    if (group* gr = ::getgrgid(gid)) return gr->gr_name;
    return std::to_string(gid);
}

// Uses the local time zone. strftime returns 0 when the result is empty or does not fit, and the
// buffer cannot be relied on then, so the answer is an empty string.
std::string timeString(time_t when, const std::string& format) {
    char buffer[256];
    std::tm local{};
    ::localtime_r(&when, &local);
    return std::strftime(buffer, sizeof(buffer), format.c_str(), &local) ? buffer : "";
}

const char* typeName(mode_t mode) {
    if (S_ISDIR(mode)) return "Directory";
    if (S_ISLNK(mode)) return "Symbolic Link";
    if (S_ISCHR(mode)) return "Character Device";
    if (S_ISBLK(mode)) return "Block Device";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "Socket";
    return "Regular File";
}

// One file through a BSD format; false for a sequence stat does not know.
bool render(const std::string& format, const std::string& name, const struct stat& st, const std::string& timeFormat,
            std::string& out) {
    // Each pass ends with i on the last character it used, and the loop's ++i moves on from there.
    // Text added before a bad sequence stays in out, so callers print it only when the result is
    // true.
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // Any escaped character other than n and t stands for itself. A backslash at the very end
        // has nothing to escape and is copied as it is.
        if (c == '\\' && i + 1 < format.size()) {
            char e = format[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            continue;
        }
        if (c != '%') {
            out += c;
            continue;
        }
        // The pieces of a sequence come in a fixed order: flags, width and precision, output form,
        // part, field. In %04OLp they are 04, O, L and p, which prints mode 0100644 as 0644. A
        // percent sign that ends the format is refused.
        if (++i >= format.size()) return false;
        // Flags, width and precision, as printf takes them.
        std::string spec = "%";
        while (i < format.size() && std::strchr("#+-0 ", format[i])) spec += format[i++];
        while (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) || format[i] == '.'))
            spec += format[i++];
        // S asks for words where the field has them, such as a user name or a date; O, X, U and D
        // choose the base of a number.
        char output = 0;
        if (i < format.size() && std::strchr("DOUXFS", format[i])) output = format[i++];
        char part = 0;
        // H, M or L is a part only when a field from the second list follows. Otherwise it is left
        // to be read as the field itself, which the switch refuses, as in %Lu.
        if (i < format.size() && std::strchr("HML", format[i]) && i + 1 < format.size() &&
            std::strchr("dprTz", format[i + 1]))
            part = format[i++];
        if (i >= format.size()) return false;
        const char field = format[i];
        // spec holds the percent sign and its modifiers; the ll added here needs an unsigned long
        // long argument. %-11z becomes %-11llu. The fallback is the conversion used when the
        // format names no base.
        auto number = [&](unsigned long long value, char fallback) {
            const char kind = output == 'O' ? 'o' : output == 'X' ? 'x' : output == 'D' || output == 'U' ? 'u' : fallback;
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), (spec + "ll" + kind).c_str(), value);
            out += buffer;
        };
        // Width and precision apply to text as well: %.10Sp prints at most ten characters of the
        // mode string. snprintf stops at the end of the buffer, so no more than 4095 bytes come
        // out.
        auto text = [&](const std::string& value) {
            char buffer[4096];
            std::snprintf(buffer, sizeof(buffer), (spec + "s").c_str(), value.c_str());
            out += buffer;
        };
        // Without S a time prints as seconds since the start of 1970.
        auto timeField = [&](time_t when) {
            if (output == 'S') text(timeString(when, timeFormat));
            else number(static_cast<unsigned long long>(when), 'u');
        };
        switch (field) {
            case 'd':
                if (part == 'H') number(major(st.st_dev), 'u');
                else if (part == 'L') number(minor(st.st_dev), 'u');
                else number(st.st_dev, 'u');
                break;
            case 'r':
                if (part == 'H') number(major(st.st_rdev), 'u');
                else if (part == 'L') number(minor(st.st_rdev), 'u');
                else number(st.st_rdev, 'u');
                break;
            case 'i': number(st.st_ino, 'u'); break;
            // For a mode of 0104755, H gives 10, M gives 4, L gives 4755, and no part gives
            // 104755.
            case 'p':
                if (output == 'S') text(modeString(st.st_mode));
                else if (part == 'L') number(st.st_mode & 07777, 'o');
                else if (part == 'M') number((st.st_mode >> 9) & 07, 'o');
                else if (part == 'H') number(st.st_mode >> 12, 'o');
                else number(st.st_mode, 'o');
                break;
            case 'l': number(st.st_nlink, 'u'); break;
            case 'u': output == 'S' ? text(userName(st.st_uid)) : number(st.st_uid, 'u'); break;
            case 'g': output == 'S' ? text(groupName(st.st_gid)) : number(st.st_gid, 'u'); break;
            case 'a': timeField(st.st_atime); break;
            case 'm': timeField(st.st_mtime); break;
            case 'c': timeField(st.st_ctime); break;
            // Linux's stat structure has no birth time, so the change time is printed in its
            // place.
            case 'B': timeField(st.st_ctime); break;
            case 'z': number(static_cast<unsigned long long>(st.st_size), 'u'); break;
            case 'b': number(static_cast<unsigned long long>(st.st_blocks), 'u'); break;
            case 'k': number(static_cast<unsigned long long>(st.st_blksize), 'u'); break;
            case 'f': number(0, 'u'); break;
            case 'v': number(0, 'u'); break;
            case 'N': text(name); break;
            case 'T': text(part == 'H' || output == 'S' ? typeName(st.st_mode) : ""); break;
            case 'Y': {
                char target[4096];
                // readlink adds no terminator, so the string is built from the length it returns.
                // With -L the mode is the target's, so no arrow is printed.
                ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(name.c_str(), target, sizeof(target) - 1) : -1;
                if (n > 0) text(" -> " + std::string(target, static_cast<size_t>(n)));
                break;
            }
            // A device shows its major and minor numbers where other files show their size, for
            // example 8,0. The -l format relies on this.
            case 'Z':
                if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
                    text(std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev)));
                else
                    number(static_cast<unsigned long long>(st.st_size), 'u');
                break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '%': out += '%'; break;
            default: return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string format;
    std::string timeFormat = "%b %e %H:%M:%S %Y";
    bool follow = false, noNewline = false, quiet = false;
    const char* const defaultFormat = "%d %i %Sp %l %Su %Sg %r %z \"%Sa\" \"%Sm\" \"%Sc\" \"%SB\" %k %b %#Xf %N";
    format = defaultFormat;
    int i = 1;
    // A lone dash is taken as a file name, so it ends the options. A double dash ends them too,
    // but is itself skipped.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        // Letters may share a word, as in -Ln, and a later format option replaces an earlier one.
        // GNU's -c and the second dash of --format reach the default case and end the run with
        // status 1.
        for (const char* o = argv[i] + 1; *o; ++o) {
            switch (*o) {
                case 'L': follow = true; break;
                case 'n': noNewline = true; break;
                case 'q': quiet = true; break;
                case 'F': break;
                // This option and -x set the time format as well, so a -t has to come after them
                // to take effect.
                case 'l': format = "%Sp %l %Su %Sg %Z %Sm %N%SY"; timeFormat = "%b %e %H:%M:%S %Y"; break;
                case 'r': format = "%d %i %#p %l %u %g %r %z %a %m %c %B %k %b %f"; break;
                case 's':
                    format = "st_dev=%d st_ino=%i st_mode=%#p st_nlink=%l st_uid=%u st_gid=%g st_rdev=%r st_size=%z "
                             "st_atime=%a st_mtime=%m st_ctime=%c st_birthtime=%B st_blksize=%k st_blocks=%b st_flags=%f";
                    break;
                case 'x':
                    format = "  File: \"%N\"\n  Size: %-11z FileType: %HT\n  Mode: (%04OLp/%.10Sp)         "
                             "Uid: (%5u/%8Su)  Gid: (%5g/%8Sg)\nDevice: %Hd,%Ld   Inode: %i    Links: %l\n"
                             "Access: %Sa\nModify: %Sm\nChange: %Sc\n Birth: %SB";
                    timeFormat = "%a %b %e %H:%M:%S %Y";
                    break;
                case 'f':
                case 't': {
                    const char option = *o;
                    // The value is the rest of the word or, if nothing is left of it, the next
                    // argument, which ++i then uses up: -f%z and -f %z mean the same.
                    const char* value = o[1] ? o + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                    if (!value) {
                        std::fprintf(stderr, "stat: option requires an argument -- %c\n%s", option, usage);
                        return 1;
                    }
                    (option == 'f' ? format : timeFormat) = value;
                    // A break would leave only the switch, and the value would be read as more
                    // option letters.
                    goto nextWord;  // the rest of the word was the value
                }
                default:
                    std::fprintf(stderr, "stat: illegal option -- %c\n%s", *o, usage);
                    return 1;
            }
        }
    nextWord:;
    }
    int status = 0;
    // With no file named, whatever is open as standard input is described.
    if (i >= argc) {
        struct stat st{};
        if (::fstat(0, &st) != 0) {
            if (!quiet) std::fprintf(stderr, "stat: stdin: fstat: %s\n", std::strerror(errno));
            return 1;
        }
        std::string out;
        if (!render(format, "(stdin)", st, timeFormat, out)) return 1;
        std::fputs((out + (noNewline ? "" : "\n")).c_str(), stdout);
        return 0;
    }
    for (; i < argc; ++i) {
        struct stat st{};
        const int rc = follow ? ::stat(argv[i], &st) : ::lstat(argv[i], &st);
        // A file that cannot be read does not stop the run: the others still print, and the exit
        // status becomes 1. -q drops the message but not the status.
        if (rc != 0) {
            if (!quiet) std::fprintf(stderr, "stat: %s: stat: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        std::string out;
        // All files share one format, so a bad sequence ends the run at the first file that
        // reaches it.
        if (!render(format, argv[i], st, timeFormat, out)) {
            std::fprintf(stderr, "stat: %s: unknown format sequence\n", argv[i]);
            return 1;
        }
        std::fputs((out + (noNewline ? "" : "\n")).c_str(), stdout);
    }
    return status;
}
