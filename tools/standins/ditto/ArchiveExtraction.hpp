#pragma once
// Unpacking an archive (zip or tar) into a folder for the archiving and
// disk-image stand-ins: entries cannot leave the folder (no absolute names,
// no "..", nothing written through a link), modes are kept. Changes the
// working folder of the (stand-in) process.
#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace moorwick::standins {

// 0 on success; prints the failure and returns 1 otherwise.
inline int extractArchive(const std::string& archivePath, const std::string& destination, const char* tool) {
    archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    archive_read_support_format_tar(in);
    archive_read_support_filter_all(in);
    archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    int status = 0;
    // Names stay relative to the folder, so that the checks against absolute
    // names and ".." hold for every entry.
    if (archive_read_open_filename(in, archivePath.c_str(), 65536) != ARCHIVE_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", tool, archivePath.c_str(), archive_error_string(in));
        status = 1;
    } else if (::chdir(destination.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s: cannot enter the folder\n", tool, destination.c_str());
        status = 1;
    }
    archive_entry* entry = nullptr;
    while (status == 0) {
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            std::fprintf(stderr, "%s: %s: %s\n", tool, archivePath.c_str(), archive_error_string(in));
            status = 1;
            break;
        }
        const std::string name = archive_entry_pathname(entry);
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            std::fprintf(stderr, "%s: %s: %s\n", tool, name.c_str(), archive_error_string(out));
            status = 1;
            break;
        }
        const void* block;
        size_t size;
        la_int64_t offset;
        int d;
        while ((d = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                d = ARCHIVE_FATAL;
                break;
            }
        if (d != ARCHIVE_EOF) {
            std::fprintf(stderr, "%s: %s: damaged entry\n", tool, name.c_str());
            status = 1;
            break;
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) {
            std::fprintf(stderr, "%s: %s: %s\n", tool, name.c_str(), archive_error_string(out));
            status = 1;
        }
    }
    archive_read_free(in);
    archive_write_free(out);
    return status;
}

}  // namespace moorwick::standins
