// The HTTPS client on libcurl (built with OpenSSL).
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/system.h"

namespace korvante::platform {
namespace {

// Lets unique_ptr free the easy handle with curl_easy_cleanup on every return path of httpStream,
// including the early error returns.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// Frees the whole list, every node that curl_slist_append added, when its owner goes out of scope
// after the transfer.
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of one exchange, shared with the write callback.
struct Exchange {
    CURL* easy = nullptr;
    // The response-start callback, which is called through announce at most once.
    const HttpResponseStart* start = nullptr;
    const HttpBodySink* sink = nullptr;
    // Points at the request's socket hook, which may be empty; prepareSocket checks this before
    // calling it.
    const SocketHook* hook = nullptr;
    std::optional<Error> hookFailure;  // the socket hook's error, which failed a connection attempt
    // Set by announce so the start callback runs only once: either from the first body data or, if
    // no body arrived, after the transfer.
    bool started = false;
    bool stopped = false;       // the sink asked for no more of the body
    std::optional<Error> failure;  // a callback's error, which ends the exchange

    // Passes the status code and the body length to the start callback; any negative length, such
    // as the -1 curl gives when no length is known, is passed on as -1.
    Result<void> announce() {
        started = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return (*start)(static_cast<int>(status), length < 0 ? -1 : static_cast<std::int64_t>(length));
    }
};

// Write callback: curl hands over size*count bytes. Returning anything but that total makes curl
// end the transfer with CURLE_WRITE_ERROR, and httpStream uses failure and stopped to tell the
// reasons apart.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    if (!exchange.started) {
        auto announced = exchange.announce();
        if (!announced) {
            exchange.failure = announced.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // The sink never sees more than kHttpBlockSize bytes at once: for a block size B, a call of
    // 2.5·B bytes reaches it as B, B and B/2.
    for (std::size_t offset = 0; offset < total; offset += kHttpBlockSize) {
        const std::size_t length = std::min(kHttpBlockSize, total - offset);
        auto flow = (*exchange.sink)(std::string_view(data + offset, length));
        if (!flow) {
            exchange.failure = flow.error();
            return CURL_WRITEFUNC_ERROR;
        }
        // A stop is not an error: stopped lets httpStream turn the resulting CURLE_WRITE_ERROR
        // into success.
        if (*flow == HttpFlow::stop) {
            exchange.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return total;
}

// Runs the exchange's socket hook on a socket curl is about to connect.
int prepareSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
    auto& exchange = *static_cast<Exchange*>(user);
    // Only sockets for the main connection go to the hook; with no hook or an empty one, curl
    // carries on as usual.
    if (purpose != CURLSOCKTYPE_IPCXN || exchange.hook == nullptr || !*exchange.hook) return CURL_SOCKOPT_OK;
    auto done = (*exchange.hook)(static_cast<NativeSocket>(socket));
    if (done) return CURL_SOCKOPT_OK;
    // Keeps the first hook error if the callback runs again, so that error is the one reported.
    if (!exchange.hookFailure) exchange.hookFailure = done.error();
    return CURL_SOCKOPT_ERROR;
}

// The "HOST:PORT:ADDRESS,ADDRESS" entry that pins the URL's host to `addresses`.
Result<std::string> pinnedEntry(const std::string& url, const std::vector<std::string>& addresses) {
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none: an https URL for host
    // h with addresses A and B gives "h:443:A,B".
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return Error("http: cannot parse the address");
    char* host = nullptr;
    char* port = nullptr;
    std::string entry;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        entry = std::string(host) + ":" + port + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i > 0 ? "," : "") + addresses[i];
    }
    // Runs on every path, including a failed parse where host or port is still null.
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    // An empty entry means one of the three URL steps failed.
    if (entry.empty()) return Error("http: the address is not valid");
    return entry;
}

}  // namespace

// call_once makes curl_global_init run a single time even when several threads start exchanges at
// once.
void httpInitialize() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> httpStream(const HttpRequest& request, const HttpResponseStart& start, const HttpBodySink& sink) {
    // Zero is refused because curl would treat a timeout of 0 as no limit at all.
    if (request.timeLimit.count() <= 0) return Error("http: the exchange has no time limit");
    httpInitialize();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Error("http: cannot create a transfer");
    CURL* handle = easy.get();

    // Curl writes its detailed message here and keeps the pointer, so the buffer must outlive
    // curl_easy_perform.
    char errorText[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    exchange.easy = handle;
    exchange.start = &start;
    exchange.sink = &sink;
    exchange.hook = &request.socketHook;

    std::unique_ptr<curl_slist, ListDeleter> headers;
    // curl_slist_append returns the list head, or null on failure, leaving the old list as it was.
    // Release followed by reset moves ownership to the returned head without freeing nodes it
    // still links; on null the header is left out.
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& header : request.headers) addHeader(header.name + ": " + header.value);
    // A body is sent at once instead of after an interim "100 Continue" answer.
    addHeader("Expect:");

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Only http and https are allowed, both for the first request and for any redirect, with at
    // most 10 redirects when following is on.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // An empty proxy name turns off every proxy, including those named by http_proxy and friends.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto caFile = environment("KORVANTE_CA_FILE");
    if (caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile->c_str());
    // The whole exchange, from connecting to the last body byte, must end within timeLimit's count
    // taken as milliseconds.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
    // Keeps curl from using signals, which a multi-threaded caller cannot share.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpBlockSize));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // curl does not copy POSTFIELDS, so request.body must stay unchanged until curl_easy_perform
    // returns.
    if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    }
    // A POST without a body sends an explicit zero length, so curl does not try to read a body
    // from elsewhere. Other methods keep their name through CUSTOMREQUEST while POSTFIELDS still
    // supplies any body.
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        if (!request.body) curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        // A GET with a body: keep the method while curl sends the body.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // The resolve entry makes curl connect to the given addresses instead of looking up the URL's
    // host; the list must live until the transfer ends.
    std::unique_ptr<curl_slist, ListDeleter> pinned;
    if (!request.connectAddresses.empty()) {
        auto entry = pinnedEntry(request.url, request.connectAddresses);
        if (!entry) return entry.error();
        pinned.reset(curl_slist_append(nullptr, entry->c_str()));
        if (!pinned) return Error("http: cannot create a transfer");
        curl_easy_setopt(handle, CURLOPT_RESOLVE, pinned.get());
    }
    if (request.socketHook) {
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &prepareSocket);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &exchange);
    }
    // With pinned addresses or a hook, the connection must be freshly made and not kept for reuse.
    if (!request.connectAddresses.empty() || request.socketHook) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }

    const CURLcode code = curl_easy_perform(handle);
    // The order of checks matters: a callback's own error comes first, then a hook error, which
    // explains a connect failure better than curl's code, then a sink stop counts as success, and
    // only then is curl's text used.
    if (exchange.failure) return *exchange.failure;
    if (code != CURLE_OK && exchange.hookFailure) return *exchange.hookFailure;
    if (code == CURLE_WRITE_ERROR && exchange.stopped) return {};
    if (code != CURLE_OK) {
        std::string text = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
        return Error(withoutAddress(std::move(text), request.url));
    }
    // A response with no body bytes never reached receive, so the start callback runs here with
    // the final status.
    if (!exchange.started) return exchange.announce();
    return {};
}

}  // namespace korvante::platform
