// The HTTPS client on libcurl (built with OpenSSL).
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/system.h"

namespace korvante::platform {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of one exchange, shared with the write callback.
struct Exchange {
    CURL* easy = nullptr;
    const HttpResponseStart* start = nullptr;
    const HttpBodySink* sink = nullptr;
    bool started = false;
    bool stopped = false;       // the sink asked for no more of the body
    std::optional<Error> failure;  // a callback's error, which ends the exchange

    Result<void> announce() {
        started = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return (*start)(static_cast<int>(status), length < 0 ? -1 : static_cast<std::int64_t>(length));
    }
};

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
    for (std::size_t offset = 0; offset < total; offset += kHttpBlockSize) {
        const std::size_t length = std::min(kHttpBlockSize, total - offset);
        auto flow = (*exchange.sink)(std::string_view(data + offset, length));
        if (!flow) {
            exchange.failure = flow.error();
            return CURL_WRITEFUNC_ERROR;
        }
        if (*flow == HttpFlow::stop) {
            exchange.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return total;
}

void initializeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<void> httpStream(const HttpRequest& request, const HttpResponseStart& start, const HttpBodySink& sink) {
    if (request.timeLimit.count() <= 0) return Error("http: the exchange has no time limit");
    initializeOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Error("http: cannot create a transfer");
    CURL* handle = easy.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    exchange.easy = handle;
    exchange.start = &start;
    exchange.sink = &sink;

    std::unique_ptr<curl_slist, ListDeleter> headers;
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
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpBlockSize));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        if (!request.body) curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        // A GET with a body: keep the method while curl sends the body.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET");
    }

    const CURLcode code = curl_easy_perform(handle);
    if (exchange.failure) return *exchange.failure;
    if (code == CURLE_WRITE_ERROR && exchange.stopped) return {};
    if (code != CURLE_OK) {
        std::string text = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
        return Error(withoutAddress(std::move(text), request.url));
    }
    if (!exchange.started) return exchange.announce();
    return {};
}

}  // namespace korvante::platform
