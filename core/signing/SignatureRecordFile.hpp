#pragma once
// Reading the files of the signature records: a listing of a records folder,
// and one record file read without following a final link, only as a regular
// file, and re-checked after the read to be the same unchanged object.
#include <string>
#include <vector>

namespace moorwick {

class SignatureRecordFile {
public:
    // The entries of a folder (names sorted ascending), joined to its path.
    // Throws moorwick::Error (POSIX) when the folder cannot be listed.
    static std::vector<std::string> children(const std::string& folder);
    // The bytes of a record file; a file above `maxBytes` fails unless
    // `fromEnd`, which reads its last `maxBytes`. Throws moorwick::Error: the
    // POSIX error when it cannot be opened or examined, and
    // CodeSigningQueries::SigningError::snapshotInvalid for anything but a regular
    // file or a file that changed while it was read.
    static std::string read(const std::string& path, size_t maxBytes, bool fromEnd);
};

}  // namespace moorwick
