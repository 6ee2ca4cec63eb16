// Stand-in for the scriptable image processing tool, for the two command
// lines the program runs with it:
//
//   sips -z HEIGHT WIDTH IMAGE --out OUTPUT      resample to that size
//   sips -s format icns IMAGE --out OUTPUT       convert to an icon file
//
// Images are read and scaled with Qt's image classes; an icon file is the
// platform's icns container holding the image as PNG in the entry of its
// size. Like the tool, it prints the input and output paths and exits 0, or
// prints "Error: ..." and exits 1. With MOORWICK_STANDIN_HANG naming "sips"
// it never answers, so that callers' time limits can be seen at work.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return 1;
}

void appendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The icns entry type of a square PNG image of that size.
const char* icnsType(int size) {
    switch (size) {
    case 16: return "icp4";
    case 32: return "icp5";
    case 64: return "icp6";
    case 128: return "ic07";
    case 256: return "ic08";
    case 512: return "ic09";
    default: return "ic10";
    }
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string pngBytes(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(data.constData(), static_cast<size_t>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* hang = std::getenv("MOORWICK_STANDIN_HANG"); hang && std::strstr(hang, "sips"))
        for (;;) ::pause();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);

    const bool resample = args.size() == 6 && args[0] == "-z" && args[4] == "--out";
    const bool convert = args.size() == 6 && args[0] == "-s" && args[1] == "format" && args[2] == "icns" &&
                         args[4] == "--out";
    if (!resample && !convert) return fail("this sandbox knows -z H W IMAGE --out OUT and -s format icns IMAGE --out OUT");
    const std::string input = resample ? args[3] : args[3];
    const std::string output = args[5];
    QImage image(QString::fromStdString(input));
    if (image.isNull()) return fail("Cannot open " + input);

    if (resample) {
        int height = std::atoi(args[1].c_str());
        int width = std::atoi(args[2].c_str());
        if (height <= 0 || width <= 0) return fail("invalid size");
        QImage scaled = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!writeFile(output, pngBytes(scaled))) return fail("Cannot write " + output);
    } else {
        std::string png = pngBytes(image);
        std::string entry = icnsType(std::max(image.width(), image.height()));
        appendBigEndian(entry, static_cast<uint32_t>(8 + png.size()));
        entry += png;
        std::string file = "icns";
        appendBigEndian(file, static_cast<uint32_t>(8 + entry.size()));
        file += entry;
        if (!writeFile(output, file)) return fail("Cannot write " + output);
    }
    std::printf("%s\n  %s\n", input.c_str(), output.c_str());
    return 0;
}
