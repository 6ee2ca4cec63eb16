// Stand-in for the universal-binary tool: `lipo -archs <file>` prints the
// architectures of an executable. Executables here are ELF files with one
// architecture each, named as the platform names them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-archs") != 0) {
        std::fprintf(stderr, "usage: lipo -archs <file>\n");
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fatal error: lipo: can't open input file: %s (No such file or directory)\n", argv[2]);
        return 1;
    }
    unsigned char header[20] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() < 20 || std::memcmp(header, "\x7f" "ELF", 4) != 0) {
        std::fprintf(stderr, "fatal error: lipo: can't figure out the architecture type of: %s\n", argv[2]);
        return 1;
    }
    const bool little = header[5] == 1;
    const uint16_t machine = little ? static_cast<uint16_t>(header[18] | (header[19] << 8))
                                    : static_cast<uint16_t>((header[18] << 8) | header[19]);
    const char* name = machine == 62 ? "x86_64" : machine == 183 ? "arm64" : machine == 3 ? "i386" : nullptr;
    if (!name) {
        std::fprintf(stderr, "fatal error: lipo: can't figure out the architecture type of: %s\n", argv[2]);
        return 1;
    }
    std::printf("%s\n", name);
    return 0;
}
