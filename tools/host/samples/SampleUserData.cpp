// The user's data of the sample applications: a Library as a Mac that has
// been in use leaves it, and the tool folders of a developer's home folder.
// Everything is the user's and has fixed contents, so two worlds populated
// alike hold the same bytes.
#include "tools/host/samples/SamplePopulation.hpp"

#include "platform/plist/PropertyList.hpp"

#include <cctype>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string_view>
#include <tuple>
#include <vector>

namespace moorwick::host {

namespace {

using plist::Dictionary;
using plist::Value;

// One fixed moment for every date written, so populating twice gives the same bytes.
const plist::Date sampleMoment = plist::dateFromSeconds(1764581400);

// A path as a file URL carries it: spaces and other reserved bytes escaped.
std::string urlPath(const std::string& path) {
    // Works on bytes, not characters: a letter outside ASCII takes several bytes in UTF-8 and each
    // byte gets its own escape. A space is byte 0x20, so "Brewed Tool.app" becomes
    // "Brewed%20Tool.app".
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would be invalid for std::isalnum and would give
    // a negative index into the digits below.
    for (unsigned char c : path) {
        // The slash is in the kept set so the path keeps its separators. The percent sign is not,
        // so a literal one in a name comes out as %25 and cannot be mistaken for an escape.
        if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// The real folders the system makes inside a sandbox container's Data folder.
const char* const containerFolders[] = {"Documents",
                                        "Library",
                                        "Library/Application Scripts",
                                        "Library/Application Support",
                                        "Library/Caches",
                                        "Library/Images",
                                        "Library/Logs",
                                        "Library/Preferences",
                                        "Library/Saved Application State",
                                        "SystemData",
                                        "tmp"};
// Entries of the home folder a container reaches through links the system
// puts in its Data folder: the personal folders...
const char* const personalFolders[] = {"Desktop", "Downloads", "Movies", "Music", "Pictures"};
// ...and the shared folders of the user's Library.
const char* const sharedLibraryFolders[] = {"Audio",          "ColorPickers",     "Colors",      "Compositions",
                                            "Favorites",      "Fonts",            "Input Methods", "Keyboard Layouts",
                                            "PDF Services",   "Sounds",           "Spelling"};

// The relative link at "<container>/Data/<relative>" that leads to the same
// place in the home folder, as the system writes it.
std::string homeEntryLink(const std::string& relative) {
    // Four steps up lead from Data, where a link directly inside it is resolved, through the
    // container, Containers and Library to the home folder. Each slash in the relative path puts
    // the link one folder deeper and costs one more step: "Desktop" gives "../../../../Desktop",
    // while "Library/Fonts" needs five steps and gives "../../../../../Library/Fonts". The depth
    // is fixed, so this holds just for containers that lie at Library/Containers/<identifier>.
    std::string up = "../../../../";
    for (char c : relative)
        if (c == '/') up += "../";
    return up + relative;
}

// A UUID made from a name: the same container gets the same one every time.
std::string nameUUID(const std::string& name) {
    // The hash of the name is cut down to an unsigned seed, and 16 filler bytes from that seed
    // become the 32 hex digits.
    const std::string bytes = fillerBytes(16, static_cast<unsigned>(std::hash<std::string>{}(name)));
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual grouping of 8-4-4-4-12 digits. No
        // version or variant bits are set, so the result has the form of a UUID without being of a
        // particular kind.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        out += digits[static_cast<unsigned char>(bytes[i]) & 0xF];
    }
    return out;
}

// The caller picks the content class: 2 for an application's sandbox container, 7 for a group
// container. The UUID depends on the identifier alone, so populating again does not change it.
std::string containerMetadata(const std::string& identifier, int contentClass) {
    return Value(Dictionary{{"MCMMetadataIdentifier", identifier},
                            {"MCMMetadataContentClass", contentClass},
                            {"MCMMetadataSchemaVersion", 1},
                            {"MCMMetadataUUID", nameUUID(identifier)},
                            {"MCMMetadataVersion", 6}})
        .serialize(plist::Format::binary);
}

// WeChat's sandbox container and the accounts that logged in on this Mac.
const char* const weChatIdentifier = "com.tencent.xinWeChat";

}  // namespace

// Writes a set of files below base, each path given relative to it with slashes. Folders come into
// being just as parents of a listed file, so an empty folder needs a placeholder such as ".keep"
// with size 0. The file at position k gets seed + k: with seed 10, the second file is filled from
// seed 11. Inserting or reordering entries therefore changes the contents of the files after them.
// Each relative path must name a file, since the last part is taken without a check.
void SamplePopulation::tree(const std::string& base, const std::vector<std::pair<std::string, size_t>>& files,
                            unsigned seed) {
    userDir(base);
    for (const auto& [relative, size] : files) {
        std::string path = base;
        std::stringstream parts(relative);
        std::vector<std::string> names;
        for (std::string part; std::getline(parts, part, '/');) names.push_back(part);
        // The path grows by one part per round and each stage is made before the next, so parents
        // exist before their children. "Local Storage/leveldb/000003.log" makes "Local Storage",
        // then "Local Storage/leveldb". Files that share a parent ask for it again, so this relies
        // on dir accepting a folder that is already there. The bound is written as i + 1 to leave
        // out the file name without subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < names.size(); ++i) userDir(path += "/" + names[i]);
        userFile(path + "/" + names.back(), fillerBytes(size, seed++));
    }
}

// The dictionary is the same for each application except for AppIdentifier. The launch date is the
// fixed sampleMoment, as the current time would make the bytes differ from one run to the next.
void SamplePopulation::preferencesFile(const std::string& path, const std::string& identifier) {
    userFile(path, Value(Dictionary{{"NSWindow Frame Main", "0 0 800 600 0 0 1440 900"},
                                    {"LastLaunch", sampleMoment},
                                    {"SUHasLaunchedBefore", true},
                                    {"NSNavLastRootDirectory", "~/Documents"},
                                    {"AppIdentifier", identifier}})
                       .serialize(plist::Format::binary));
}

// The order matters in places: the shared folders and the global preferences are the targets of
// the links that makeSandboxContainer puts into its containers, and the group container is made
// before more data is added to it. The helpers also append to dataFolders_ as they go, so the
// order of these calls is the order in which that list is filled.
void SamplePopulation::makeUserData() {
    const std::string home = user_.home();
    const std::string library = home + "/Library";
    // What every Mac's home folder holds, and what the containers' links lead to.
    userFile(home + "/.CFUserTextEncoding", "0x1F5:0x19:0x34");
    // These get mode 0700, unlike the 0755 of userDir, so dir is called directly.
    for (const char* folder : sharedLibraryFolders) dir(library + "/" + folder, user_.uid, user_.gid, 0700);
    for (const char* folder : {"HTTPStorages", "WebKit"}) dir(library + "/" + folder, user_.uid, user_.gid, 0700);
    // Each sandbox container has a link of the same name in its own Library/Preferences that leads
    // to this file.
    userFile(library + "/Preferences/.GlobalPreferences.plist",
             Value(Dictionary{{"AppleLanguages", plist::Array{Value("en-US"), Value("zh-Hans-CN")}},
                              {"AppleLocale", "en_US"},
                              {"AppleInterfaceStyle", "Dark"}})
                 .serialize(plist::Format::binary));

    makeLibraryData();
    // The seeds lie ten apart because makeSandboxContainer hands its seed to a tree of four files:
    // the first container uses 70 to 73, the second 80 to 83.
    for (const auto& [id, name, seed] : std::vector<std::tuple<std::string, std::string, unsigned>>{
             {"com.example.NumbersDeluxe", "Numbers Deluxe", 70}, {"com.example.pocketquest", "Pocket Quest", 80}})
        makeSandboxContainer(id, name, seed);
    makeGroupContainer("ABCDE12345.com.example.numbers", 90);
    // Adds a folder beside the standard ones that makeGroupContainer has just made. It goes
    // through tree alone, so it is not put on the dataFolders_ list.
    tree(library + "/Group Containers/ABCDE12345.com.example.numbers", {{"Shared/templates.db", 48 * 1024}}, 95);
    makeWeChatData();
    makeToolFolders();
}

// Application Support, caches, preferences and the rest for the applications
// that are not sandboxed.
void SamplePopulation::makeLibraryData() {
    const std::string library = user_.home() + "/Library";
    // The file name and the identifier stored inside the file come from the same string, so the
    // two agree.
    for (const char* id : {"com.example.TextPad", "com.example.SparklyNotes", "com.example.chatterbox",
                           "com.example.tauriboard", "com.example.orbit.writer", "com.example.orbit.sheets",
                           "com.example.brewedtool", "com.example.writersdesk", "com.example.adminconsole"})
        preferencesFile(library + "/Preferences/" + id + ".plist", id);
    // Choose between data and tree with care: data also records the base in dataFolders_, so the
    // spread-out extra files may land there, while tree just writes the listed files. The updater
    // caches and the saved window states below use tree and so keep exactly the contents given
    // here.
    auto data = [&](const std::string& base, const std::vector<std::pair<std::string, size_t>>& files, unsigned seed) {
        tree(base, files, seed);
        dataFolders_.push_back(base);
    };
    data(library + "/Application Support/TextPad", {{"Documents.db", 96 * 1024}, {"Autosave/untitled.txt", 2048}}, 10);
    data(library + "/Application Support/Sparkly Notes", {{"notes.sqlite", 512 * 1024}, {"Attachments/a.png", 40000}}, 20);
    data(library + "/Application Support/Chatterbox",
         {{"Local Storage/leveldb/000003.log", 128 * 1024},
          {"IndexedDB/https_app.example.com_0.indexeddb.leveldb/LOG", 900},
          {"Cookies", 20480},
          {"Preferences", 300}},
         30);
    data(library + "/Application Support/Tauri Board", {{"board.json", 8000}}, 40);
    data(library + "/Application Support/Orbit Suite", {{"Templates/letter.owt", 30000}}, 45);
    data(library + "/Application Support/Brewed Tool", {{"history.json", 1500}}, 47);
    data(library + "/Caches/com.example.chatterbox", {{"Cache.db", 200 * 1024}, {"fsCachedData/ABCD", 50000}}, 50);
    tree(library + "/Caches/com.example.chatterbox.ShipIt", {{"ShipItState.plist", 400}}, 55);
    // The placeholder has no bytes; it is there to make the nested Installation folder exist.
    tree(library + "/Caches/com.example.SparklyNotes", {{"org.sparkle-project.Sparkle/Installation/.keep", 0}}, 60);
    data(library + "/Caches/com.example.TextPad", {{"Cache.db", 24 * 1024}, {"Cache.db-wal", 4096}}, 62);
    data(library + "/Caches/com.example.tauriboard", {{"WebKit/NetworkCache/Version 17/Records/0A1B", 16000}}, 64);
    data(library + "/HTTPStorages/com.example.chatterbox",
         {{"httpstorages.sqlite", 24 * 1024}, {"httpstorages.sqlite-wal", 4096}}, 150);
    data(library + "/HTTPStorages/com.example.SparklyNotes", {{"httpstorages.sqlite", 12 * 1024}}, 152);
    data(library + "/WebKit/com.example.tauriboard",
         {{"WebsiteData/LocalStorage/localstorage.sqlite3", 32 * 1024},
          {"WebsiteData/IndexedDB/v1/tauri_localhost_0/IndexedDB.sqlite3", 20 * 1024}},
         154);
    data(library + "/Logs/Chatterbox", {{"main.log", 20000}, {"renderer1.log", 6000}}, 156);
    data(library + "/Logs/TextPad", {{"TextPad.log", 4000}}, 158);
    // Three files per application, so the seeds 160 to 162 and 163 to 165 do not overlap. A fourth
    // file would need the second seed moved.
    for (const auto& [id, seed] : std::vector<std::pair<std::string, unsigned>>{{"com.example.TextPad", 160},
                                                                               {"com.example.orbit.writer", 163}})
        tree(library + "/Saved Application State/" + id + ".savedState",
             {{"windows.plist", 800}, {"data.data", 3000}, {"restorecount.plist", 200}}, seed);

    // The Dock's pinned applications, as the Dock stores them.
    auto tile = [](const std::string& path, const std::string& identifier) {
        // The label is the last path part without its ".app" ending: the 5 stands for the slash
        // plus those four characters. For "/Applications/TextPad.app" the size is 25 and the last
        // slash is at 13, so 25 - 13 - 5 = 7 characters remain, "TextPad". The path must end in
        // ".app" and have no trailing slash. The URL gets its trailing slash added separately, as
        // a bundle is a folder.
        return Value(Dictionary{
            {"tile-type", "file-tile"},
            {"GUID", int64_t{std::hash<std::string>{}(path) & 0x7fffffff}},
            {"tile-data",
             Dictionary{{"bundle-identifier", identifier},
                        {"file-label", path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 5)},
                        {"file-type", 41},
                        {"file-data", Dictionary{{"_CFURLString", "file://" + urlPath(path) + "/"},
                                                 {"_CFURLStringType", 15}}}}}});
    };
    // The identifiers given here must stay in step with the preferences files written above; all
    // four occur in that list.
    userFile(library + "/Preferences/com.apple.dock.plist",
             Value(Dictionary{{"persistent-apps",
                               plist::Array{tile("/Applications/TextPad.app", "com.example.TextPad"),
                                            tile("/Applications/Brewed Tool.app", "com.example.brewedtool"),
                                            tile("/Applications/Orbit Suite/Orbit Writer.app", "com.example.orbit.writer"),
                                            tile("/Applications/Sparkly Notes.app", "com.example.SparklyNotes")}},
                              {"persistent-others", plist::Array{}},
                              {"tilesize", 48}})
                 .serialize(plist::Format::binary));
}

// A sandbox container as the system makes it: its metadata, the real folders
// of its Data folder, the links back to the home folder's personal and shared
// folders, and the application's own data inside.
void SamplePopulation::makeSandboxContainer(const std::string& identifier, const std::string& appName, unsigned seed) {
    // Folders come first, links second and data last, since links and files are placed inside
    // folders that must already be there.
    const std::string library = user_.home() + "/Library";
    const std::string container = library + "/Containers/" + identifier;
    const std::string data = container + "/Data";
    // The container and its Data folder are private to the user, while the folders inside them get
    // the 0755 of userDir.
    dir(container, user_.uid, user_.gid, 0700);
    dir(data, user_.uid, user_.gid, 0700);
    // The list names a parent before its children, "Library" before "Library/Caches", and must
    // stay that way because each entry is made on its own.
    for (const char* folder : containerFolders) userDir(data + "/" + folder);
    // The loop variable is a std::string rather than a const char* so that it can be joined to
    // other text and passed on without conversions.
    for (const std::string folder : personalFolders) link(data + "/" + folder, homeEntryLink(folder), user_.uid, user_.gid);
    // These names must not also appear in containerFolders: a name can be a real folder in the
    // container or a link to the home folder, not both.
    for (const std::string folder : sharedLibraryFolders)
        link(data + "/Library/" + folder, homeEntryLink("Library/" + folder), user_.uid, user_.gid);
    // Two slashes in the relative path mean six steps up. The link sits in a Preferences folder
    // that is real, so the application's own preferences file can lie beside it without landing in
    // the user's Library.
    link(data + "/Library/Preferences/.GlobalPreferences.plist",
         homeEntryLink("Library/Preferences/.GlobalPreferences.plist"), user_.uid, user_.gid);
    link(data + "/.CFUserTextEncoding", homeEntryLink(".CFUserTextEncoding"), user_.uid, user_.gid);
    // The metadata lies beside Data, not inside it.
    userFile(container + "/.com.apple.containermanagerd.metadata.plist", containerMetadata(identifier, 2));
    preferencesFile(data + "/Library/Preferences/" + identifier + ".plist", identifier);
    // Four files, so the seeds from seed to seed + 3 are used; callers space their seeds with that
    // in mind.
    tree(data, {{"Library/Application Support/state.db", 64 * 1024},
                {"Library/Caches/cache.bin", 32 * 1024},
                {"Library/Saved Application State/" + identifier + ".savedState/windows.plist", 900},
                {"Documents/" + appName + " Document", 12000}},
         seed);
    // This folder is outside the container, in the user's own Library, and is left empty.
    userDir(library + "/Application Scripts/" + identifier);
    // The three recorded folders are real folders inside the container, not links, so files spread
    // over them stay in the container instead of reaching the home folder.
    dataFolders_.push_back(data + "/Library/Application Support");
    dataFolders_.push_back(data + "/Library/Caches");
    dataFolders_.push_back(data + "/Documents");
}

// Unlike a sandbox container, this one has no Data folder and no links to the home folder: its
// Library lies directly in the container. Just its Caches folder is recorded for spread-out files.
void SamplePopulation::makeGroupContainer(const std::string& identifier, unsigned seed) {
    const std::string container = user_.home() + "/Library/Group Containers/" + identifier;
    dir(container, user_.uid, user_.gid, 0700);
    for (const char* folder : {"Library", "Library/Application Scripts", "Library/Caches", "Library/Preferences"})
        userDir(container + "/" + folder);
    userFile(container + "/.com.apple.containermanagerd.metadata.plist", containerMetadata(identifier, 7));
    preferencesFile(container + "/Library/Preferences/" + identifier + ".plist", identifier);
    tree(container + "/Library/Caches", {{"shared.cache", 16 * 1024}}, seed);
    dataFolders_.push_back(container + "/Library/Caches");
}

// WeChat keeps each account that logged in on this Mac in a folder of its
// own under xwechat_files, beside folders that are no accounts.
void SamplePopulation::makeWeChatData() {
    // The container has to come first, as all that follows is written below its Data folder. It
    // uses the seeds 200 to 203, and the group container takes 205.
    makeSandboxContainer(weChatIdentifier, "WeChat", 200);
    makeGroupContainer(std::string("5A4RE8SF68.") + weChatIdentifier, 205);
    const std::string data = user_.home() + "/Library/Containers/" + weChatIdentifier + "/Data";
    tree(data + "/Library/Application Support/" + weChatIdentifier,
         {{"2.0b4.0.9/topinfo.data", 2000}, {"2.0b4.0.9/KeyValue/kv.db", 8192}}, 210);
    const std::string files = data + "/Documents/xwechat_files";
    userDir(files);
    // The login entry bears the name of the first account below without its last part:
    // "wxid_k3m9p2x7q1ab" against the folder "wxid_k3m9p2x7q1ab_5c1d". Change both together.
    tree(files + "/all_users", {{"login/wxid_k3m9p2x7q1ab/key_info.db", 8192},
                                {"config/global_config", 1024},
                                {"head_imgs/0/a3/a3f1c2.jpg", 6000}},
         220);
    tree(files + "/config", {{"appearance.json", 300}}, 225);
    tree(files + "/resource", {{"emoji/default/1.png", 2500}}, 227);
    // Each account in the shape WeChat gives it after some weeks of use: its
    // databases, images received in several chats over several months (each
    // with its thumbnail), documents, videos with their covers, favourites
    // and stickers, caches and settings. The accounts differ in which member
    // folders a split migration finds: business, msg/video, both or neither.
    struct Account {
        const char* folder;
        bool business;  // has favourites and stickers of its own
        bool videos;    // received videos
        // At most 3, the number of chat names listed below; a larger value would read past the end
        // of that array.
        int chats;      // chats with images
        // Seed of the account's first file; tree counts up from it.
        unsigned seed;
    };
    const char* months[] = {"2026-09", "2026-10", "2026-11"};
    // The four accounts cover each combination of the two flags: both, business alone, neither,
    // videos alone. Keep that spread when accounts are changed.
    for (const Account& account : {Account{"wxid_k3m9p2x7q1ab_5c1d", true, true, 3, 230},
                                   Account{"wxid_r8t2v6n4w0cd_9e3f", true, false, 2, 260},
                                   Account{"wxid_h5j7l1b3z9ef_2a7b", false, false, 1, 290},
                                   Account{"wxid_p4s6u8w2y0gh_6d1c", false, true, 2, 320}}) {
        const std::string base = files + "/" + account.folder;
        // The 13 entries here are common to all accounts and come first, so their seeds do not
        // depend on the flags or the number of chats. The first account ends up with 13 + 72 image
        // files + 4 documents + 4 video files + 5 business files = 98 files.
        std::vector<std::pair<std::string, size_t>> content{
            {"db_storage/message/message_0.db", 256 * 1024},
            {"db_storage/message/message_1.db", 96 * 1024},
            {"db_storage/message/message_fts.db", 64 * 1024},
            {"db_storage/message/message_resource.db", 24 * 1024},
            {"db_storage/contact/contact.db", 48 * 1024},
            {"db_storage/session/session.db", 16 * 1024},
            {"db_storage/head_image/head_image.db", 32 * 1024},
            {"db_storage/emoticon/emoticon.db", 8 * 1024},
            {"cache/2026-11/Message/7c3d.bin", 12000},
            {"cache/2026-11/Message/7c3e.bin", 3000},
            {"config/account_config", 700},
            {"config/session_config", 300},
            {"temp/.keep", 0}};
        static const char* chats[] = {"9b2e4f0c1d7a8e63", "0f4a6c8e2b1d3957", "d2c4e6a8b0f1e3a5"};
        // Each chat adds 3 months x 4 images x 2 files = 24 entries.
        for (int chat = 0; chat < account.chats; ++chat)
            for (const char* month : months)
                for (int image = 0; image < 4; ++image) {
                    // Chats are 100 apart, so image 2 of chat 1 is "5202". The same names come
                    // back each month, which does not clash because the month is part of the
                    // folder.
                    const std::string name = std::to_string(5100 + chat * 100 + image);
                    const std::string folder = std::string("msg/attach/") + chats[chat] + "/" + month + "/Img/";
                    // Sizes rise with the image number, from 2000 to 4100 bytes, and the
                    // thumbnails from 300 to 360, so the images of a month differ in size.
                    content.push_back({folder + name + ".dat", 2000 + 700 * size_t(image)});
                    // The thumbnail shares its image's name with "_t" added, which is what ties
                    // the two together.
                    content.push_back({folder + name + "_t.dat", 300 + 20 * size_t(image)});
                }
        // Documents are added for each account, whatever its flags. They come after the images, so
        // their seeds depend on the number of chats: for the second account this file is at
        // position 13 + 48 = 61 and gets seed 260 + 61 = 321.
        content.push_back({"msg/file/2026-10/Invoice 0923.pdf", 36000});
        content.push_back({"msg/file/2026-11/Quarterly Report.pdf", 120000});
        content.push_back({"msg/file/2026-11/会议纪要 11-04.docx", 18000});
        content.push_back({"msg/file/2026-11/photos.zip", 64000});
        // Without the flag no path below msg/video is listed, so tree never makes that folder and
        // the account truly lacks it, rather than having an empty one.
        if (account.videos) {
            content.push_back({"msg/video/2026-10/8b1c0d.mp4", 90000});
            content.push_back({"msg/video/2026-10/8b1c0d_thumb.jpg", 7000});
            content.push_back({"msg/video/2026-11/3a9d1e.mp4", 150000});
            content.push_back({"msg/video/2026-11/3a9d1e_thumb.jpg", 9000});
        }
        // As with the videos, leaving these out leaves out the whole business folder.
        if (account.business) {
            content.push_back({"business/favorite/fav.db", 20000});
            content.push_back({"business/favorite/data/2026-11/a71f.dat", 5000});
            content.push_back({"business/emoticon/stickers/6b0e.gif", 6000});
            content.push_back({"business/emoticon/stickers/6b0f.gif", 4500});
            content.push_back({"business/emoticon/stickers/7c21.gif", 5200});
        }
        tree(base, content, account.seed);
        // Both folders exist for each account, since each has at least one chat and the documents
        // are unconditional. The business and msg/video folders are not recorded, so spread-out
        // files cannot give an account a member folder it is meant to lack.
        dataFolders_.push_back(base + "/msg/attach");
        dataFolders_.push_back(base + "/msg/file");
    }
}

// Folders developer tools leave in the home folder: package caches, tool
// chains, environments and downloaded models.
void SamplePopulation::makeToolFolders() {
    // Nothing here is added to dataFolders_, so these folders keep the contents listed below.
    // Entries that tree cannot make, namely programs and links, are added by hand after it.
    const std::string home = user_.home();
    const uid_t me = user_.uid;
    const gid_t staff = user_.gid;
    tree(home + "/.npm", {{"_cacache/content-v2/sha512/ab/cd/0123456789", 150 * 1024},
                          {"_cacache/index-v5/12/34/56789abc", 700},
                          {"_logs/debug-0.log", 3000}},
         100);
    tree(home + "/.cargo", {{"registry/cache/index.crates.io-6f17d22bba15001f/serde-1.0.200.crate", 78000},
                            {"registry/index/index.crates.io-6f17d22bba15001f/.last-updated", 0},
                            {"bin/cargo-sample", 20000}},
         110);
    tree(home + "/.gradle", {{"caches/modules-2/files-2.1/org.example/lib/1.0/lib-1.0.jar", 90000},
                             {"wrapper/dists/gradle-8.7-bin/gradle-8.7-bin.zip.lck", 0}},
         120);
    tree(home + "/.m2", {{"repository/org/example/lib/1.0/lib-1.0.jar", 60000},
                         {"repository/org/example/lib/1.0/lib-1.0.pom", 1200}},
         300);
    // A conda installation's environments and package cache.
    tree(home + "/.conda", {{"envs/ml/conda-meta/history", 2000},
                            {"envs/ml/conda-meta/numpy-1.26.4-py311h7f3b3a3_0.json", 3000},
                            {"envs/ml/lib/python3.11/site-packages/numpy/__init__.py", 5000},
                            {"envs/ml/bin/.keep", 0},
                            {"pkgs/numpy-1.26.4-py311h7f3b3a3_0/info/index.json", 900},
                            {"pkgs/urls.txt", 200}},
         310);
    // Written with file because tree has no way to set the executable mode. The ".keep" entry
    // above has already made the bin folder it goes into.
    file(home + "/.conda/envs/ml/bin/python3.11", fillerBytes(50000, 318), me, staff, 0755);
    // The target is a bare name, so it is looked up in the link's own folder and still works if
    // the environment is moved as a whole.
    link(home + "/.conda/envs/ml/bin/python", "python3.11", me, staff);
    // One absolute path per line, which has to match the environment folder made above.
    userFile(home + "/.conda/environments.txt", home + "/.conda/envs/ml\n");
    tree(home + "/.rustup", {{"toolchains/stable-aarch64-apple-darwin/lib/rustlib/components", 200},
                             {"toolchains/stable-aarch64-apple-darwin/lib/librustc_driver.dylib", 80000},
                             {"settings.toml", 150}},
         320);
    // The 64 repeated characters give the blob a name as long as a SHA-256 digest in hex; it is
    // not computed from the filler bytes.
    tree(home + "/.ollama", {{"models/manifests/registry.ollama.ai/library/llama3.2/latest", 500},
                             {"models/blobs/sha256-" + std::string(64, 'c'), 200 * 1024},
                             {"history", 300}},
         330);
    // Made by itself first because tree makes its base and what lies below, not the folders above;
    // the huggingface, uv and torch trees all hang from this one.
    userDir(home + "/.cache");
    tree(home + "/.cache/huggingface", {{"hub/models--example--tiny-bert/blobs/" + std::string(40, 'e'), 100 * 1024},
                                        {"hub/models--example--tiny-bert/refs/main", 40}},
         340);
    // Snapshots lead to their blobs by relative links that stay inside the folder.
    userDir(home + "/.cache/huggingface/hub/models--example--tiny-bert/snapshots");
    // The snapshots folder and then the revision folder are made step by step, as no listed file
    // lies below them to bring them into being.
    userDir(home + "/.cache/huggingface/hub/models--example--tiny-bert/snapshots/" + std::string(40, '1'));
    // From the revision folder, the first step up reaches snapshots and the second the model's
    // folder, where blobs lies. The 40 repeated characters must equal those of the blob written
    // above, or the link leads nowhere.
    link(home + "/.cache/huggingface/hub/models--example--tiny-bert/snapshots/" + std::string(40, '1') +
             "/model.safetensors",
         "../../blobs/" + std::string(40, 'e'), me, staff);
    tree(home + "/.cache/uv", {{"wheels-v1/pypi/requests/requests-2.32.3-py3-none-any.whl", 64000}}, 345);
    tree(home + "/.cache/torch", {{"hub/checkpoints/resnet18-f37072fd.pth", 150 * 1024}}, 350);
    tree(home + "/go", {{"pkg/mod/cache/download/golang.org/x/text/@v/v0.14.0.zip", 70000},
                        {"pkg/mod/golang.org/x/text@v0.14.0/go.mod", 200}},
         360);
    // pipx puts its environments in .local/pipx and links their commands
    // into .local/bin, by links that lead out of it.
    tree(home + "/.local", {{"pipx/venvs/black/pyvenv.cfg", 300},
                            {"pipx/venvs/black/bin/.keep", 0},
                            {"lib/python3.11/site-packages/sample_tool/__init__.py", 1200},
                            {"share/man/man1/black.1", 800}},
         370);
    // Needs the executable mode, so it is written apart from the tree, whose ".keep" entry made
    // its bin folder.
    file(home + "/.local/pipx/venvs/black/bin/black", fillerBytes(4000, 375), me, staff, 0755);
    // No file in the tree above lies in .local/bin, so the folder has to be made before the link
    // goes in.
    userDir(home + "/.local/bin");
    // One step up from bin reaches .local, and the path then goes down into pipx.
    link(home + "/.local/bin/black", "../pipx/venvs/black/bin/black", me, staff);
    tree(home + "/.config", {{"gh/config.yml", 400}, {"git/ignore", 100}}, 380);
    tree(home + "/.docker", {{"config.json", 200}, {"contexts/meta/.keep", 0}}, 390);
    tree(home + "/.vscode", {{"extensions/ms-python.python-2024.2.0/package.json", 30000},
                             {"extensions/extensions.json", 2000}},
         400);
    tree(home + "/.pub-cache", {{"hosted/pub.dev/http-1.2.0/pubspec.yaml", 900}}, 410);
    tree(home + "/.android", {{"avd/Pixel_7.avd/config.ini", 1500}, {"adbkey.pub", 700}}, 420);
    // This folder and the next lie in the user's Library rather than in a hidden folder of the
    // home folder.
    tree(home + "/Library/Caches/pip", {{"http-v2/a/3/f/0/c/a3f0c9e1d2b4", 40000}}, 430);
    tree(home + "/Library/Caches/Homebrew",
         {{"downloads/" + std::string(64, 'd') + "--wget-1.24.5.arm64_sequoia.bottle.tar.gz", 90000}}, 440);
}

// The generated applications' data: settings, caches and preferences of
// each, so a Library of many applications has many data folders.
void SamplePopulation::makeGeneratedAppData(int count) {
    const std::string library = user_.home() + "/Library";
    // Counts from 1, so a count of zero or less makes nothing.
    for (int i = 1; i <= count; ++i) {
        char number[16];
        // Pads to four digits, so 7 gives "0007", and widens by itself from 10000 on. The buffer
        // of 16 has room for any 32-bit int with its sign and terminator.
        std::snprintf(number, sizeof number, "%04d", i);
        const std::string name = std::string("Generated App ") + number;
        // For 7 the name is "Generated App 0007" and the identifier
        // "com.example.generated.app0007". Application Support goes by the name, while caches and
        // preferences go by the identifier.
        const std::string identifier = std::string("com.example.generated.app") + number;
        const std::string support = library + "/Application Support/" + name;
        const std::string caches = library + "/Caches/" + identifier;
        // Sizes run from 300 to 499 bytes and repeat after 200 applications. The seeds start at
        // 5000 here and at 9000 for the caches, so the two ranges stay apart up to 4000
        // applications.
        tree(support, {{"settings.json", 300 + static_cast<size_t>(i % 200)}}, 5000 + i);
        tree(caches, {{"Cache.db", 4096}}, 9000 + i);
        preferencesFile(library + "/Preferences/" + identifier + ".plist", identifier);
        // Two folders are recorded per application, so 1000 applications add 2000 entries to the
        // list.
        dataFolders_.push_back(support);
        dataFolders_.push_back(caches);
    }
}

}  // namespace moorwick::host
