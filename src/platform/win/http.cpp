// The HTTPS client on WinHTTP (synchronous handles). WinHTTP limits each step (name resolution, connection,
// sending, each receive) rather than the whole exchange, so every blocking call gets the time that is left
// of the exchange's limit, and the limit is checked again after each call.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/win/direct_relay.h"
#include "platform/win/unicode.h"

namespace korvante::platform {
namespace {

using Clock = std::chrono::steady_clock;

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

const char* timeoutText() { return "the exchange took longer than its time limit"; }

// Own texts for the failures a caller may meet; WinHTTP's message table is not available everywhere.
std::string describe(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT: return timeoutText();
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset";
        case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was not accepted";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate does not name the server";
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is not issued by a trusted authority";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate was revoked";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure channel could not be established";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect could not be followed";
        case ERROR_WINHTTP_INVALID_URL: return "the address is not valid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address's scheme is not supported";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "the exchange was cancelled";
        default: return win::systemMessage(code);
    }
}

// Details of a certificate failure, reported by WinHTTP through the status callback before the failing call
// returns ERROR_WINHTTP_SECURE_FAILURE.
std::string describeSecureFailure(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
        return describe(ERROR_WINHTTP_SECURE_INVALID_CA);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return describe(ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return describe(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return describe(ERROR_WINHTTP_SECURE_CERT_REVOKED);
    return describe(ERROR_WINHTTP_SECURE_FAILURE);
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
        infoLength < sizeof(DWORD))
        return;
    *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
}

// The state of one exchange against its deadline.
class Exchange {
public:
    Exchange(const HttpRequest& request) : request_(request), deadline_(Clock::now() + request.timeLimit) {}

    Error failure(const char* step) const {
        const DWORD code = ::GetLastError();
        // A direct exchange fails when its relay could not reach the server; the relay knows why.
        if (relay_ != nullptr) {
            relay_->finish();
            if (auto failed = relay_->failure()) return *failed;
        }
        std::string text;
        if (expired()) text = timeoutText();
        else if (code == ERROR_WINHTTP_SECURE_FAILURE && secureFailure_ != 0) text = describeSecureFailure(secureFailure_);
        else text = describe(code);
        return Error(withoutAddress(std::string(step) + ": " + text + " (WinHTTP " + std::to_string(code) + ")",
                                    request_.url));
    }

    bool expired() const { return Clock::now() >= deadline_; }
    Clock::time_point deadline() const { return deadline_; }
    void useRelay(win::DirectRelay* relay) { relay_ = relay; }

    // Gives every step of the request the time that is left.
    bool limitSteps(HINTERNET handle) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
        if (!::WinHttpSetTimeouts(handle, ms, ms, ms, ms)) return false;
        // Waiting for the response's headers has a limit of its own (not covered by the four above). Session
        // handles do not take it, so its failure there is ignored.
        DWORD responseMs = static_cast<DWORD>(ms);
        ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof(responseMs));
        return true;
    }

    DWORD* secureFailureSlot() { return &secureFailure_; }

private:
    const HttpRequest& request_;
    Clock::time_point deadline_;
    DWORD secureFailure_ = 0;
    win::DirectRelay* relay_ = nullptr;
};

std::int64_t announcedLength(HINTERNET request) {
    wchar_t buffer[32] = {};
    DWORD size = sizeof(buffer);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                               WINHTTP_NO_HEADER_INDEX))
        return -1;
    std::int64_t length = 0;
    bool any = false;
    for (const wchar_t* c = buffer; *c != L'\0'; ++c) {
        if (*c == L' ') continue;
        if (*c < L'0' || *c > L'9' || length > (INT64_MAX - 9) / 10) return -1;
        length = length * 10 + (*c - L'0');
        any = true;
    }
    return any ? length : -1;
}

}  // namespace

// WinHTTP needs no set-up of its own.
void httpInitialize() {}

Result<void> httpStream(const HttpRequest& request, const HttpResponseStart& start, const HttpBodySink& sink) {
    if (request.timeLimit.count() <= 0) return Error("http: the exchange has no time limit");
    Exchange exchange(request);

    const std::wstring url = win::toWide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return exchange.failure("address");
    if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP)
        return Error("address: the address's scheme is not supported");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    // A direct exchange reaches its server through a relay of its own (see win/direct_relay.h), which WinHTTP
    // uses as its proxy. It is declared before the WinHTTP handles, so they close before it stops.
    std::unique_ptr<win::DirectRelay> relay;
    if (!request.connectAddresses.empty() || request.socketHook) {
        auto started = win::DirectRelay::start(win::toUtf8(host), parts.nPort, request.connectAddresses,
                                               request.socketHook, exchange.deadline());
        if (!started) return started.error();
        relay = std::move(*started);
        exchange.useRelay(relay.get());
    }

    // No user agent of our own, and no proxy: neither the system's nor the environment's (the relay of a
    // direct exchange is no proxy of that kind: it only connects this exchange to its own server).
    InternetHandle session(
        relay ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, relay->proxy().c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
              : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return exchange.failure("open");
    ::WinHttpSetStatusCallback(session.get(), &onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    if (!exchange.limitSteps(session.get())) return exchange.failure("open");
    InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return exchange.failure("connect");
    const std::wstring method = win::toWide(request.method);
    InternetHandle handle(::WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return exchange.failure("request");

    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange.secureFailureSlot());
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    DWORD features = WINHTTP_DISABLE_COOKIES | (request.followRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
    if (!::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)))
        return exchange.failure("request");
    if (request.followRedirects) {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
        ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
        DWORD most = 10;
        ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof(most));
    }

    std::wstring headers;
    for (const auto& header : request.headers) headers += win::toWide(header.name + ": " + header.value + "\r\n");
    const std::string* body = request.body ? &*request.body : nullptr;
    const DWORD bodySize = body != nullptr ? static_cast<DWORD>(body->size()) : 0;

    if (!exchange.limitSteps(handle.get())) return exchange.failure("request");
    if (!::WinHttpSendRequest(handle.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(headers.size()),
                              body != nullptr && bodySize > 0 ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
                              bodySize, bodySize, 0))
        return exchange.failure("send");
    if (!exchange.limitSteps(handle.get()) || !::WinHttpReceiveResponse(handle.get(), nullptr))
        return exchange.failure("receive");
    if (exchange.expired()) return Error(std::string("receive: ") + timeoutText());

    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        return exchange.failure("receive");
    if (auto started = start(static_cast<int>(status), announcedLength(handle.get())); !started) return started;

    std::string block(kHttpBlockSize, '\0');
    for (;;) {
        DWORD read = 0;
        if (!exchange.limitSteps(handle.get()) ||
            !::WinHttpReadData(handle.get(), block.data(), static_cast<DWORD>(block.size()), &read))
            return exchange.failure("read");
        if (exchange.expired()) return Error(std::string("read: ") + timeoutText());
        if (read == 0) return {};
        auto flow = sink(std::string_view(block.data(), read));
        if (!flow) return flow.error();
        if (*flow == HttpFlow::stop) return {};
    }
}

}  // namespace korvante::platform
