// Sample screens of the custom folder page: the two panes with pairs in
// their states, the page without pairs, the add sheet for a link and for a
// volume, the carrier choice and the ownership advisory. The saved pairs
// live in a settings domain of the renderer's own; the states are what a
// scan of them and a read of the journal give the page's model.
#include "core/l10n/Localization.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "ui/custom-dirs/AddCustomDirSheet.hpp"
#include "ui/custom-dirs/CustomDirsView.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"

#include <QDialog>
#include <QVBoxLayout>

namespace moorwick {
namespace {

const std::string home = "/Users/tester";
const std::string drive = "/Volumes/Moorwick External";

std::string id(int n) { return "5A3C0000-0000-4000-8000-00000000000" + std::to_string(n); }

// Pairs as they were saved, in a domain of the screen's own; the store lives
// as long as `owner`, which must outlive every view that reads the store.
CustomDirConfigStore* savedPairs(QObject* owner, const std::string& name, const std::vector<CustomDirConfig>& configs) {
    const std::string folder = ScreenCatalog::shared().sampleFolder("custom-dirs-" + name, "/tmp/moorwick-screens-custom-dirs-" + name);
    auto* defaults = new UserDefaults(folder + "/defaults.plist");
    CustomDirConfig::saveConfigs(*defaults, configs);
    auto* store = new CustomDirConfigStore(*defaults);
    QObject::connect(owner, &QObject::destroyed, [store, defaults] {
        delete store;
        delete defaults;
    });
    return store;
}

std::vector<CustomDirConfig> sampleConfigs() {
    using C = CustomDirConfig::Carrier;
    return {{id(1), home + "/Documents/Manuscripts", drive + "/Pairs", 0, C::link},
            {id(2), home + "/Music/Music Library", drive, 0, C::volume},
            {id(3), home + "/Projects", drive + "/Pairs", 0, C::link},
            {id(4), home + "/Movies/Renders", drive + "/Pairs", 0, std::nullopt},
            {id(5), home + "/Sites", drive + "/Old Pairs", 0, C::link}};
}

// What a scan of the sample pairs finds: statuses and sizes of both sides.
std::vector<CustomDirPair> scanned(const std::vector<CustomDirConfig>& configs) {
    const std::map<std::string, std::tuple<const char*, const char*, const char*, const char*>> found{
        {id(1), {"已链接", "已链接", "4.2 GB", "4.2 GB"}},
        {id(2), {"已挂载", "未找到", "38.6 GB", nullptr}},
        {id(3), {"本地", "待接回", "1.3 GB", "1.3 GB"}},
        {id(4), {"本地", "未找到", "612 MB", nullptr}},
        {id(5), {"孤立链接", "未找到", nullptr, nullptr}},
    };
    std::vector<CustomDirPair> pairs;
    for (const auto& c : configs) {
        auto pair = CustomDirPair::pendingMigration(c);
        if (auto it = found.find(c.id); it != found.end()) {
            const auto& [local, external, localSize, externalSize] = it->second;
            pair.local.status = local;
            pair.external.status = external;
            if (localSize) pair.local.size = localSize;
            if (externalSize) pair.external.size = externalSize;
        }
        pairs.push_back(pair);
    }
    return pairs;
}

CustomDirsModel::Services services(CustomDirConfigStore* store) {
    CustomDirsModel::Services s;
    s.configStore = store;
    s.homeDirectory = home;
    s.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    s.post = [](std::function<void()> step) { step(); };
    s.scan = [](const std::vector<CustomDirConfig>& configs, bool) { return scanned(configs); };
    s.inspectJournal = [] {
        // The move back of Projects kept its external copy for the user's decision.
        DataTransferRecord restore;
        restore.operationID = "SAMPLE";
        restore.mode = DataTransferRecord::Mode::symlink;
        restore.direction = DataTransferRecord::Direction::restore;
        restore.phase = DataTransferRecord::Phase::awaitingUserVerification;
        restore.originalPath = home + "/Projects";
        restore.backupPath = drive + "/Pairs/Projects";
        ContainerMountInspection inspection;
        inspection.transfers = {restore};
        return inspection;
    };
    s.detectWriters = [](const std::string&) { return std::vector<WriterProcess>{}; };
    s.listVolumes = [] {
        return std::vector<external_volume_catalog::Candidate>{
            {"disk4", "Moorwick External", 1'000'204'886'016, 612'340'000'000, drive, false},
            {"disk6", "Photos Drive", 500'107'862'016, 120'500'000'000, "/Volumes/Photos Drive", false},
            {"disk8", "Vault", 256'060'514'304, 80'000'000'000, "/Volumes/Vault", true}};
    };
    s.ownership = [](const std::string& destination) -> std::optional<OwnershipStorageAdvisory::Limitation> {
        if (destination.rfind("/Volumes/Photos Drive", 0) == 0)
            return OwnershipStorageAdvisory::Limitation{OwnershipStorageAdvisory::Limitation::Kind::noFileOwners, "exfat"};
        return std::nullopt;
    };
    s.jobs.selectedExternalFolder = []() -> std::optional<std::string> { return drive + "/Moorwick Library"; };
    return s;
}

QWidget* page(bool withPairs) {
    // A plain owner of the store, deleted after the page (whose model reads the store).
    auto* owner = new QObject();
    auto* store = savedPairs(owner, withPairs ? "page" : "empty", withPairs ? sampleConfigs() : std::vector<CustomDirConfig>{});
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new CustomDirsView(services(store), holder);
    QObject::connect(view, &QObject::destroyed, owner, [owner] { owner->deleteLater(); });
    layout->addWidget(view);
    holder->resize(1120, 620);
    if (withPairs) {
        view->model().appear(true);
        view->clickRow(true, id(3) + "-local");
        view->clickRow(false, id(1) + "-external");
        view->clickRow(false, id(2) + "-local", Qt::ControlModifier);
    }
    return holder;
}

QWidget* addSheet(bool volume) {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* store = savedPairs(holder, volume ? "add-volume" : "add-link", {});
    const auto s = services(store);
    AddCustomDirModel::Services sheet;
    sheet.homeDirectory = home;
    sheet.selectedExternalFolder = s.jobs.selectedExternalFolder;
    sheet.listVolumes = s.listVolumes;
    sheet.ownership = s.ownership;
    sheet.run = s.run;
    auto model = std::make_shared<AddCustomDirModel>(std::vector<CustomDirConfig>{}, nullptr, sheet);
    auto* view = new AddCustomDirSheet(model, holder);
    // The folders as the user chose them in the panels.
    if (volume) {
        model->setChosenFolders(home + "/Projects", std::nullopt);
        model->setCarrier(CustomDirConfig::Carrier::volume);
    } else {
        model->setChosenFolders(home + "/Projects", std::string("/Volumes/Photos Drive/Pairs"));
    }
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    model->appeared();
    return holder;
}

QWidget* carrierChoice() {
    return WarningSheet::makeDialog(CustomDirsModel::makeCarrierChoiceRequest([] {}, [] {}, [] {}));
}

// The advisory as the migration road raises it for a drive that keeps no owners.
QWidget* ownershipAdvisory() {
    auto* holder = new QWidget();
    auto configs = std::vector<CustomDirConfig>{{id(7), home + "/Pictures/Scans", "/Volumes/Photos Drive/Pairs", 0, std::nullopt}};
    auto* store = savedPairs(holder, "advisory", configs);
    CustomDirsModel model(services(store));
    model.appear(true);
    model.setSelectedLocalIDs({id(7) + "-local"});
    model.migrateSelected();
    if (model.carrierChoiceRequest) model.carrierChoiceRequest->actions.at(0).handler();
    WarningSheetRequest request = model.ownershipAdvisoryRequest.value_or(WarningSheetRequest{});
    auto* dialog = WarningSheet::makeDialog(request);
    QObject::connect(dialog, &QObject::destroyed, holder, [holder] { holder->deleteLater(); });
    return dialog;
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(CustomDirsScreens) {
    catalog.add({"custom-dirs", [] { return page(true); }});
    catalog.add({"custom-dirs-empty", [] { return page(false); }});
    catalog.add({"custom-dirs-add-link", [] { return addSheet(false); }});
    catalog.add({"custom-dirs-add-volume", [] { return addSheet(true); }});
    catalog.add({"custom-dirs-carrier-choice", [] { return carrierChoice(); }});
    catalog.add({"custom-dirs-ownership-advisory", [] { return ownershipAdvisory(); }});
}
