#include "platform/portable/TextKey.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/system/PreferredLanguages.hpp"

#include <algorithm>

namespace moorwick {
namespace {

using Table = std::map<std::string, std::map<std::string, std::string>>;

const std::vector<std::string> codes = {"en", "zh-Hans", "zh-Hant", "es", "fr", "pt", "it", "de", "ja", "ko", "ru",
                                        "ar", "hi", "vi", "th", "tr", "nl", "pl", "id", "eo", "br", "zh-martian"};

// One row per language, in the order of the six keys.
const std::map<std::string, std::vector<std::string>> rows = {
    {"en",
     {"External storage is not connected. Connect it and try again.", "OK",
      "Application data is being migrated or restored. Wait for it to finish before opening the app.",
      "Unable to check application data migration status. Open Moorwick to check, then try again.",
      "Unable to open application", "The system could not complete the launch. Try again."}},
    {"zh-Hans",
     {textKey("外部存储未连接，请连接后重试。"), textKey("好"), textKey("正在迁移或迁回应用数据，请等待完成后再打开。"),
      textKey("无法确认应用数据迁移状态，请打开 Moorwick 检查后重试。"), textKey("无法打开应用"), textKey("系统未能完成启动，请重试。")}},
    {"zh-Hant",
     {"外部儲存裝置未連接，請連接後再試。", textKey("好"), "正在移轉或移回應用程式資料，請等候完成後再開啟。",
      "無法確認應用程式資料移轉狀態，請開啟 Moorwick 檢查後再試一次。", "無法開啟應用程式",
      "系統未能完成啟動，請再試一次。"}},
    {"es",
     {"El almacenamiento externo no está conectado. Conéctalo y vuelve a intentarlo.", "Aceptar",
      "Se están migrando o restaurando los datos de la aplicación. Espera a que termine antes de abrir la app.",
      "No se puede comprobar el estado de migración de los datos de la aplicación. Abre Moorwick para comprobarlo y "
      "vuelve a intentarlo.",
      "No se puede abrir la aplicación", "El sistema no pudo completar el inicio. Vuelve a intentarlo."}},
    {"fr",
     {"Le stockage externe n’est pas connecté. Connectez-le et réessayez.", "D’accord",
      "Les données de l’application sont en cours de migration ou de restauration. Attendez la fin avant d’ouvrir "
      "l’app.",
      "Impossible de vérifier l’état de migration des données de l’application. Ouvrez Moorwick pour vérifier, puis "
      "réessayez.",
      "Impossible d’ouvrir l’application", "Le système n’a pas pu terminer le lancement. Réessayez."}},
    {"pt",
     {"O armazenamento externo não está conectado. Conecte-o e tente novamente.", "Certo",
      "Os dados do aplicativo estão sendo migrados ou restaurados. Aguarde a conclusão antes de abrir o app.",
      "Não foi possível verificar o estado de migração dos dados do aplicativo. Abra o Moorwick para verificar e tente "
      "novamente.",
      "Não é possível abrir o aplicativo", "O sistema não conseguiu concluir a abertura. Tente novamente."}},
    {"it",
     {"L’archiviazione esterna non è collegata. Collegala e riprova.", "Va bene",
      "È in corso la migrazione o il ripristino dei dati dell’app. Attendi il completamento prima di aprire l’app.",
      "Impossibile verificare lo stato di migrazione dei dati dell’app. Apri Moorwick per controllare, quindi riprova.",
      "Impossibile aprire l’applicazione", "Il sistema non è riuscito a completare l’avvio. Riprova."}},
    {"de",
     {"Der externe Speicher ist nicht verbunden. Verbinde ihn und versuche es erneut.", "In Ordnung",
      "Die App-Daten werden gerade verschoben oder zurückgeholt. Warte, bis der Vorgang abgeschlossen ist, bevor du "
      "die App öffnest.",
      "Der Migrationsstatus der App-Daten kann nicht geprüft werden. Öffne Moorwick zur Prüfung und versuche es dann "
      "erneut.",
      "Programm kann nicht geöffnet werden", "Das System konnte den Start nicht abschließen. Versuche es erneut."}},
    {"ja",
     {"外部ストレージが接続されていません。接続してからもう一度お試しください。", "OK",
      "アプリのデータを移行中または復元中です。完了してから開いてください。",
      "アプリデータの移行状態を確認できません。Moorwick を開いて確認してから、もう一度お試しください。",
      "アプリケーションを開けません", "システムが起動を完了できませんでした。もう一度お試しください。"}},
    {"ko",
     {"외장 저장 장치가 연결되어 있지 않습니다. 연결한 후 다시 시도하십시오.", "확인",
      "앱 데이터를 이전하거나 복원하는 중입니다. 완료된 후에 앱을 여십시오.",
      "앱 데이터 이전 상태를 확인할 수 없습니다. Moorwick을 열어 확인한 후 다시 시도하십시오.",
      "응용 프로그램을 열 수 없음", "시스템이 실행을 완료하지 못했습니다. 다시 시도하십시오."}},
    {"ru",
     {"Внешний накопитель не подключен. Подключите его и повторите попытку.", "ОК",
      "Данные приложения переносятся или восстанавливаются. Дождитесь завершения, прежде чем открывать приложение.",
      "Не удалось проверить состояние переноса данных приложения. Откройте Moorwick, проверьте и повторите попытку.",
      "Не удалось открыть приложение", "Системе не удалось завершить запуск. Повторите попытку."}},
    {"ar",
     {"وحدة التخزين الخارجية غير متصلة. قم بتوصيلها وحاول مرة أخرى.", "موافق",
      "يجري ترحيل بيانات التطبيق أو استعادتها. انتظر حتى تكتمل العملية قبل فتح التطبيق.",
      "تعذر التحقق من حالة ترحيل بيانات التطبيق. افتح Moorwick للتحقق، ثم حاول مرة أخرى.", "تعذر فتح التطبيق",
      "تعذر على النظام إكمال التشغيل. حاول مرة أخرى."}},
    {"hi",
     {"बाहरी स्टोरेज कनेक्ट नहीं है। इसे कनेक्ट करें और फिर से कोशिश करें।", "ठीक है",
      "ऐप का डेटा माइग्रेट या रीस्टोर हो रहा है। ऐप खोलने से पहले इसके पूरा होने की प्रतीक्षा करें।",
      "ऐप डेटा माइग्रेशन की स्थिति जाँची नहीं जा सकी। जाँचने के लिए Moorwick खोलें, फिर से कोशिश करें।",
      "ऐप्लिकेशन नहीं खोला जा सका", "सिस्टम लॉन्च पूरा नहीं कर सका। फिर से कोशिश करें।"}},
    {"vi",
     {"Bộ nhớ ngoài chưa được kết nối. Hãy kết nối rồi thử lại.", "Được",
      "Dữ liệu ứng dụng đang được di chuyển hoặc khôi phục. Hãy đợi hoàn tất rồi mới mở ứng dụng.",
      "Không thể kiểm tra trạng thái di chuyển dữ liệu ứng dụng. Hãy mở Moorwick để kiểm tra rồi thử lại.",
      "Không thể mở ứng dụng", "Hệ thống không thể hoàn tất việc khởi chạy. Hãy thử lại."}},
    {"th",
     {"ไม่ได้เชื่อมต่อที่เก็บข้อมูลภายนอก เชื่อมต่อแล้วลองอีกครั้ง", "ตกลง",
      "กำลังย้ายหรือกู้คืนข้อมูลของแอป โปรดรอให้เสร็จก่อนเปิดแอป",
      "ไม่สามารถตรวจสอบสถานะการย้ายข้อมูลของแอปได้ เปิด Moorwick เพื่อตรวจสอบ แล้วลองอีกครั้ง",
      "ไม่สามารถเปิดแอปพลิเคชันได้", "ระบบไม่สามารถเปิดใช้งานให้เสร็จสมบูรณ์ได้ ลองอีกครั้ง"}},
    {"tr",
     {"Harici depolama bağlı değil. Bağlayıp yeniden deneyin.", "Tamam",
      "Uygulama verileri taşınıyor veya geri yükleniyor. Uygulamayı açmadan önce işlemin bitmesini bekleyin.",
      "Uygulama verilerinin taşıma durumu denetlenemiyor. Denetlemek için Moorwick’i açın, ardından yeniden deneyin.",
      "Uygulama açılamıyor", "Sistem açılışı tamamlayamadı. Yeniden deneyin."}},
    {"nl",
     {"De externe opslag is niet verbonden. Verbind deze en probeer het opnieuw.", "Oké",
      "De appgegevens worden gemigreerd of hersteld. Wacht tot dit klaar is voordat je de app opent.",
      "Kan de migratiestatus van de appgegevens niet controleren. Open Moorwick om te controleren en probeer het daarna "
      "opnieuw.",
      "Kan programma niet openen", "Het systeem kon het starten niet voltooien. Probeer het opnieuw."}},
    {"pl",
     {"Pamięć zewnętrzna nie jest podłączona. Podłącz ją i spróbuj ponownie.", "Dobrze",
      "Dane aplikacji są migrowane lub przywracane. Zaczekaj na zakończenie, zanim otworzysz aplikację.",
      "Nie można sprawdzić stanu migracji danych aplikacji. Otwórz Moorwick, aby sprawdzić, a następnie spróbuj "
      "ponownie.",
      "Nie można otworzyć aplikacji", "System nie mógł ukończyć uruchamiania. Spróbuj ponownie."}},
    {"id",
     {"Penyimpanan eksternal tidak tersambung. Sambungkan lalu coba lagi.", "Oke",
      "Data aplikasi sedang dimigrasikan atau dipulihkan. Tunggu hingga selesai sebelum membuka aplikasi.",
      "Tidak dapat memeriksa status migrasi data aplikasi. Buka Moorwick untuk memeriksa, lalu coba lagi.",
      "Tidak dapat membuka aplikasi", "Sistem tidak dapat menyelesaikan peluncuran. Coba lagi."}},
    {"eo",
     {"La ekstera konservejo ne estas konektita. Konektu ĝin kaj reprovu.", "Bone",
      "La datumoj de la aplikaĵo estas migrataj aŭ restaŭrataj. Atendu ĝis la fino antaŭ ol malfermi la aplikaĵon.",
      "Ne eblas kontroli la migran staton de la aplikaĵaj datumoj. Malfermu Moorwick por kontroli, poste reprovu.",
      "Ne eblas malfermi la aplikaĵon", "La sistemo ne povis fini la lanĉon. Reprovu."}},
    // English, letter by letter in Braille cells, a capital sign before each capital.
    {"br",
     {"⠠⠑⠭⠞⠑⠗⠝⠁⠇ ⠎⠞⠕⠗⠁⠛⠑ ⠊⠎ ⠝⠕⠞ ⠉⠕⠝⠝⠑⠉⠞⠑⠙⠲ ⠠⠉⠕⠝⠝⠑⠉⠞ ⠊⠞ ⠁⠝⠙ ⠞⠗⠽ ⠁⠛⠁⠊⠝⠲", "⠠⠕⠠⠅",
      "⠠⠁⠏⠏⠇⠊⠉⠁⠞⠊⠕⠝ ⠙⠁⠞⠁ ⠊⠎ ⠃⠑⠊⠝⠛ ⠍⠊⠛⠗⠁⠞⠑⠙ ⠕⠗ ⠗⠑⠎⠞⠕⠗⠑⠙⠲ ⠠⠺⠁⠊⠞ ⠋⠕⠗ ⠊⠞ ⠞⠕ ⠋⠊⠝⠊⠎⠓ "
      "⠃⠑⠋⠕⠗⠑ ⠕⠏⠑⠝⠊⠝⠛ ⠞⠓⠑ ⠁⠏⠏⠲",
      "⠠⠥⠝⠁⠃⠇⠑ ⠞⠕ ⠉⠓⠑⠉⠅ ⠁⠏⠏⠇⠊⠉⠁⠞⠊⠕⠝ ⠙⠁⠞⠁ ⠍⠊⠛⠗⠁⠞⠊⠕⠝ ⠎⠞⠁⠞⠥⠎⠲ ⠠⠕⠏⠑⠝ ⠠⠍⠕⠕⠗⠺⠊⠉⠅ ⠞⠕ "
      "⠉⠓⠑⠉⠅⠂ ⠞⠓⠑⠝ ⠞⠗⠽ ⠁⠛⠁⠊⠝⠲",
      "⠠⠥⠝⠁⠃⠇⠑ ⠞⠕ ⠕⠏⠑⠝ ⠁⠏⠏⠇⠊⠉⠁⠞⠊⠕⠝",
      "⠠⠞⠓⠑ ⠎⠽⠎⠞⠑⠍ ⠉⠕⠥⠇⠙ ⠝⠕⠞ ⠉⠕⠍⠏⠇⠑⠞⠑ ⠞⠓⠑ ⠇⠁⠥⠝⠉⠓⠲ ⠠⠞⠗⠽ ⠁⠛⠁⠊⠝⠲"}},
    // The simplified texts in playful variant characters.
    {"zh-martian",
     {"夘蔀洊諸沬涟掕，埥涟掕迡偅鉽。", "恏", "囸茬迁簃戓迁囬應鼡薮据，埥等徔唍荿迡侢咑幵。",
      "嘸琺確認應鼡薮据迁簃狀態，埥咑幵 Moorwick 捡査迡偅鉽。", "嘸琺咑幵應鼡", "係統沬能唍荿晵動，埥偅鉽。"}},
};

// The missing storage's text that names the application and the drive, by language.
const std::map<std::string, std::string> namedMissingRow = {
    {"en", "“%@” is on the external storage “%@”, which is not connected. Connect it and try again."},
    {"zh-Hans", textKey("「%@」在外部存储「%@」上，它现在没有连接。请连接后重试。")},
    {"zh-Hant", "「%@」位於外部儲存裝置「%@」上，該裝置目前未連接。請連接後再試。"},
    {"es", "«%@» está en el almacenamiento externo «%@», que no está conectado. Conéctalo y vuelve a intentarlo."},
    {"fr", "« %@ » se trouve sur le stockage externe « %@ », qui n’est pas connecté. Connectez-le et réessayez."},
    {"pt", "“%@” está no armazenamento externo “%@”, que não está conectado. Conecte-o e tente novamente."},
    {"it", "“%@” si trova sull’archiviazione esterna “%@”, che non è collegata. Collegala e riprova."},
    {"de", "„%@“ liegt auf dem externen Speicher „%@“, der nicht verbunden ist. Verbinde ihn und versuche es erneut."},
    {"ja", "“%@” は外部ストレージ “%@” にありますが、接続されていません。接続してからもう一度お試しください。"},
    {"ko", "“%@”은(는) 외장 저장 장치 “%@”에 있는데, 연결되어 있지 않습니다. 연결한 후 다시 시도하십시오."},
    {"ru", "«%@» находится на внешнем накопителе «%@», который не подключен. Подключите его и повторите попытку."},
    {"ar", "يوجد “%@” على وحدة التخزين الخارجية “%@” غير المتصلة حاليًا. قم بتوصيلها وحاول مرة أخرى."},
    {"hi", "“%@” बाहरी स्टोरेज “%@” पर है, जो कनेक्ट नहीं है। इसे कनेक्ट करें और फिर से कोशिश करें।"},
    {"vi", "“%@” nằm trên bộ nhớ ngoài “%@”, hiện chưa được kết nối. Hãy kết nối rồi thử lại."},
    {"th", "“%@” อยู่บนที่เก็บข้อมูลภายนอก “%@” ซึ่งไม่ได้เชื่อมต่ออยู่ เชื่อมต่อแล้วลองอีกครั้ง"},
    {"tr", "“%@”, bağlı olmayan “%@” harici depolamasında. Bağlayıp yeniden deneyin."},
    {"nl", "‘%@’ staat op de externe opslag ‘%@’, die niet is verbonden. Verbind deze en probeer het opnieuw."},
    {"pl", "„%@” znajduje się w pamięci zewnętrznej „%@”, która nie jest podłączona. Podłącz ją i spróbuj ponownie."},
    {"id", "“%@” ada di penyimpanan eksternal “%@”, yang tidak tersambung. Sambungkan lalu coba lagi."},
    {"eo", "“%@” estas en la ekstera konservejo “%@”, kiu ne estas konektita. Konektu ĝin kaj reprovu."},
    {"br", "⠘⠦%@⠘⠴ ⠊⠎ ⠕⠝ ⠞⠓⠑ ⠑⠭⠞⠑⠗⠝⠁⠇ ⠎⠞⠕⠗⠁⠛⠑ ⠘⠦%@⠘⠴⠂ ⠺⠓⠊⠉⠓ ⠊⠎ ⠝⠕⠞ ⠉⠕⠝⠝⠑⠉⠞⠑⠙⠲ ⠠⠉⠕⠝⠝⠑⠉⠞ ⠊⠞ ⠁⠝⠙ "
           "⠞⠗⠽ ⠁⠛⠁⠊⠝⠲"},
    {"zh-martian", "「%@」茬夘蔀洊諸「%@」丄，它現茬莈洧涟掕。埥涟掕迡偅鉽。"},
};

std::vector<std::string> splitCandidates(const std::string& identifier) {
    std::string s = ascii_case::lowercased(identifier);
    std::replace(s.begin(), s.end(), '_', '-');
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('-', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

const std::vector<std::string>& PortalLocalizedStrings::languageCodes() { return codes; }

const Table& PortalLocalizedStrings::translations() {
    static const Table table = [] {
        const std::vector<std::string> keys{storageMissing, okButton, launchBusy, launchUnavailable, cannotOpen,
                                            launchIncomplete};
        Table t;
        for (const auto& [code, texts] : rows)
            for (size_t i = 0; i < keys.size(); ++i) t[keys[i]][code] = texts[i];
        t[storageMissingNamed] = namedMissingRow;
        return t;
    }();
    return table;
}

std::string PortalLocalizedStrings::text(const std::string& key, const std::vector<std::string>& languages) {
    const auto& table = translations();
    auto entry = table.find(key);
    if (entry == table.end()) return key;
    const auto& byCode = entry->second;
    auto english = [&] {
        auto en = byCode.find("en");
        return en == byCode.end() ? key : en->second;
    };
    for (const auto& identifier : languages) {
        const auto parts = splitCandidates(identifier);
        for (size_t n = parts.size(); n >= 1; --n) {
            std::string candidate = parts[0];
            for (size_t i = 1; i < n; ++i) candidate += "-" + parts[i];
            for (const auto& [code, text] : byCode)
                if (ascii_case::lowercased(code) == candidate) return text;
        }
        if (!parts.empty() && parts[0] == "zh") {
            // The first Chinese identifier decides the script, even when it names no code of its own.
            bool traditional = std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
                return p == "hant" || p == "tw" || p == "hk" || p == "mo";
            });
            auto chosen = byCode.find(traditional ? "zh-Hant" : "zh-Hans");
            return chosen != byCode.end() ? chosen->second : english();
        }
    }
    return english();
}

std::string PortalLocalizedStrings::text(const std::string& key) { return text(key, preferredLanguages()); }

std::vector<std::string> PortalLocalizedStrings::preferredLanguages() {
    return preferred_languages::fromEnvironment();
}

}  // namespace moorwick
