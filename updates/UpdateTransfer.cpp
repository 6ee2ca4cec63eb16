/*
 * Runs a blocking HTTP exchange on a libcurl handle of its own, with the body kept in memory or
 * streamed into a new file. data and download describe the destination in a Transfer and hand it
 * to perform, which sets up the handle; libcurl then passes that same Transfer to writeBody and
 * progress. A callback can only tell libcurl to stop, so it notes the reason in the Transfer,
 * where perform looks for it when choosing the exception. An HTTP error status is returned as an
 * answer, so callers must check it themselves.
 */
#include "updates/UpdateTransfer.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "updates/AppUpdateAssets.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <mutex>

namespace moorwick {

namespace {

// The global set-up must not run in two threads at once in every libcurl build, so call_once makes
// concurrent first requests wait for one set-up.
void initializeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, shared by perform and the callbacks. A valid fd selects the file; with fd
// at -1, body must point to a string. The pointers are borrowed and must stay valid until perform
// returns.
struct Transfer {
    std::string* body = nullptr;
    int64_t maximumBodySize = 0;
    bool bodyTooLarge = false;
    int fd = -1;
    int writeErrno = 0;
    int64_t written = 0;
    const std::function<bool(int64_t)>* onWritten = nullptr;
    bool stoppedByCaller = false;
    bool cancelled = false;
};

// Must return the full chunk size to go on. Returning less makes libcurl end the transfer with
// CURLE_WRITE_ERROR, which by itself does not tell the causes apart; the flags do.
size_t writeBody(char* data, size_t size, size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    const size_t n = size * count;
    if (t.fd >= 0) {
        size_t done = 0;
        // write may take only part of the chunk: if 4 of 10 bytes are taken, the next turn writes
        // the other 6 from offset 4. A call interrupted by a signal is repeated.
        while (done < n) {
            const ssize_t w = ::write(t.fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                t.writeErrno = errno;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
        // Counted once the whole chunk is written, so chunks of 100 and 50 bytes report totals of
        // 100 and 150.
        t.written += static_cast<int64_t>(n);
        if (t.onWritten && !(*t.onWritten)(t.written)) {
            t.stoppedByCaller = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the body does not grow past the limit. With a limit of 10 and 8
    // bytes held, a chunk of 2 fits and a chunk of 3 fails.
    if (static_cast<int64_t>(t.body->size() + n) > t.maximumBodySize) {
        t.bodyTooLarge = true;
        return 0;
    }
    t.body->append(data, n);
    return n;
}

// libcurl calls this repeatedly during the transfer, also while no data arrives, so a stalled
// server does not keep a cancellation from being noticed. A result other than 0 aborts the
// transfer.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(context);
    if (TaskContext::isTaskCancelled()) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

URLLoadingError urlError(int code) {
    switch (code) {
        case URLLoadingError::timedOut: return URLLoadingError(code, "请求超时。");
        case URLLoadingError::cancelled: return URLLoadingError(code, "请求已取消。");
        case URLLoadingError::cannotFindHost: return URLLoadingError(code, "找不到指定主机名的服务器。");
        case URLLoadingError::cannotConnectToHost: return URLLoadingError(code, "无法连接服务器。");
        case URLLoadingError::networkConnectionLost: return URLLoadingError(code, "网络连接已中断。");
        case URLLoadingError::secureConnectionFailed: return URLLoadingError(code, "无法建立与服务器的安全连接。");
        case URLLoadingError::serverCertificateUntrusted: return URLLoadingError(code, "服务器的证书无效。");
        case URLLoadingError::badURL: return URLLoadingError(code, "网址无效。");
        case URLLoadingError::unsupportedURL: return URLLoadingError(code, "不支持的网址。");
        case URLLoadingError::tooManyRedirects: return URLLoadingError(code, "重定向次数过多。");
        case URLLoadingError::dataLengthExceedsMaximum: return URLLoadingError(code, "资源超过最大大小。");
        case URLLoadingError::cannotWriteToFile: return URLLoadingError(code, "无法写入下载的文件。");
        // A code not listed above is replaced by unknown, so its own number does not reach the
        // caller.
        default: return URLLoadingError(URLLoadingError::unknown, "发生未知网络错误。");
    }
}

// Frees the header list and the handle on every way out of perform, exceptions included. libcurl
// does not copy the list, so it has to live until the transfer is over.
struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

UpdateResponse perform(const UpdateRequest& request, const UpdateSession::Configuration& configuration,
                       Transfer& transfer) {
    initializeOnce();
    // Asked before a handle or connection exists, so that a task already cancelled need not start
    // a request.
    TaskContext::checkCancellation();
    CurlHandle c;
    if (!c.handle) throw urlError(URLLoadingError::unknown);
    CURL* h = c.handle;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure request never follows a redirect down to plain http: the
    // answer could then be anyone's.
    const bool secure = ascii_case::lowercased(request.url.substr(0, 8)) == "https://";
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirect never carries a request body or credentials on to another host.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // libcurl reads 0 as no limit at all, so a time-out of zero or less becomes 1 ms. The default
    // of 60 seconds becomes 60000.
    const long timeoutMs = request.timeout > 0 ? static_cast<long>(request.timeout * 1000) : 1;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host being contacted; the option above
    // checks its chain.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Certificates of the configuration come first, then those of the sources. The line break
    // between them keeps the last line of one PEM text apart from the first line of the next.
    std::string trusted = configuration.additionalTrustedCertificates.value_or("");
    if (configuration.trustsTheSourcesInForce)
        if (const auto named = UpdateSources::current().trustedCertificates) trusted += "\n" + *named;
    if (!trusted.empty()) {
        // With CURL_BLOB_COPY libcurl takes its own copy, so the local blob may go out of scope
        // before the transfer runs.
        curl_blob blob{trusted.data(), trusted.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Only the headers the request names: no Accept, no Expect.
    c.headers = curl_slist_append(c.headers, "Accept:");
    // A name with nothing after the colon removes libcurl's own header. A request header with an
    // empty value is dropped in the same way.
    c.headers = curl_slist_append(c.headers, "Expect:");
    for (const auto& [name, value] : request.headers)
        c.headers = curl_slist_append(c.headers, (name + ": " + value).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. libcurl does not copy the body, so
        // the request must stay unchanged until curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method != "GET") {
        // Only the method name changes here; request.body is sent for POST alone.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // The progress callback is called only when this is 0. Without it a cancelled task would wait
    // for the transfer to finish.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(h);
    // Tested before the result code, so a cancelled task gets CancellationError and not a URL
    // loading error.
    if (transfer.cancelled || (result == CURLE_ABORTED_BY_CALLBACK && TaskContext::isTaskCancelled()))
        throw CancellationError();
    switch (result) {
        case CURLE_OK: break;
        case CURLE_OPERATION_TIMEDOUT: throw urlError(URLLoadingError::timedOut);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: throw urlError(URLLoadingError::cannotFindHost);
        case CURLE_COULDNT_CONNECT: throw urlError(URLLoadingError::cannotConnectToHost);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: throw urlError(URLLoadingError::serverCertificateUntrusted);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED: throw urlError(URLLoadingError::secureConnectionFailed);
        case CURLE_URL_MALFORMAT: throw urlError(URLLoadingError::badURL);
        case CURLE_UNSUPPORTED_PROTOCOL: throw urlError(URLLoadingError::unsupportedURL);
        case CURLE_TOO_MANY_REDIRECTS: throw urlError(URLLoadingError::tooManyRedirects);
        case CURLE_WRITE_ERROR:
            // The flags set by writeBody are tried first; what is left is reported as a failed
            // write. A stop asked for by the written callback is the URL error cancelled, distinct
            // from CancellationError.
            if (transfer.bodyTooLarge) throw urlError(URLLoadingError::dataLengthExceedsMaximum);
            if (transfer.stoppedByCaller) throw urlError(URLLoadingError::cancelled);
            throw urlError(URLLoadingError::cannotWriteToFile);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: throw urlError(URLLoadingError::networkConnectionLost);
        default: throw urlError(URLLoadingError::unknown);
    }
    UpdateResponse response;
    response.isHTTP = true;
    // libcurl stores a long through this pointer, so status has to keep that type.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    // The pointer refers to memory of the handle, so the text is copied before the handle is
    // released.
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.finalURL = effective;
    return response;
}

}  // namespace

UpdateSession& UpdateSession::shared() {
    static UpdateSession session(Configuration{std::nullopt, true});
    return session;
}

// Leaves fd at -1, which makes writeBody collect in memory. If perform throws, the part received
// so far is dropped with the local string.
UpdateResponse UpdateSession::data(const UpdateRequest& request, int64_t maximumBodySize) const {
    std::string body;
    Transfer transfer;
    transfer.body = &body;
    transfer.maximumBodySize = maximumBodySize;
    UpdateResponse response = perform(request, configuration_, transfer);
    response.body = std::move(body);
    return response;
}

// written must hold a callable, since it is called after each chunk. The body of an HTTP error
// answer lands in the file as well. After a failure the file stays in place, and the same path is
// refused until it is removed. On success the descriptor is taken out of its owner before the
// close, so it is closed only once.
UpdateResponse UpdateSession::download(const UpdateRequest& request, const std::string& file,
                                       const std::function<bool(int64_t)>& written) const {
    // O_EXCL refuses a path that already exists, so an older file is not overwritten, and mode
    // 0600 leaves access to the owner alone.
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) throw urlError(URLLoadingError::cannotWriteToFile);
    Transfer transfer;
    transfer.fd = out.fd;
    transfer.onWritten = &written;
    UpdateResponse response = perform(request, configuration_, transfer);
    // The close of a written file can be the first to report its failure.
    if (::close(std::exchange(out.fd, -1)) != 0) throw urlError(URLLoadingError::cannotWriteToFile);
    return response;
}

}  // namespace moorwick
