// The parts of the HTTPS client that are the same on every platform.
#include "platform/http.h"

namespace korvante::platform {
namespace {

void eraseAll(std::string& text, std::string_view part) {
    if (part.empty()) return;
    // The search resumes after the inserted "[address]" (9 characters), so the replacement is
    // never matched again. An empty part returns first because it would match at every position.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.replace(at, part.size(), "[address]");
        at += 9;
    }
}

}  // namespace

std::string withoutAddress(std::string text, std::string_view url) {
    eraseAll(text, url);
    const auto scheme = url.find("://");
    const auto pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    // The second pass removes the path and query, starting at the first "/" after "://", which
    // also catches texts that quote only the path. A path of just "/" is skipped, since erasing
    // every slash would garble the text.
    if (pathStart != std::string_view::npos && url.size() - pathStart > 1) eraseAll(text, url.substr(pathStart));
    return text;
}

Result<HttpResponse> httpFetch(const HttpRequest& request, std::size_t bodyLimit) {
    HttpResponse response;
    auto done = httpStream(
        request,
        [&](int status, std::int64_t) -> Result<void> {
            response.status = status;
            return {};
        },
        [&](std::string_view block) -> Result<HttpFlow> {
            // room cannot underflow because the body never grows past bodyLimit. With a limit of
            // 10 and two 6-byte blocks, 6 bytes are kept, then 4, and the sink asks to stop.
            const auto room = bodyLimit - response.body.size();
            response.body.append(block.substr(0, room));
            return response.body.size() < bodyLimit ? HttpFlow::more : HttpFlow::stop;
        });
    if (!done) return done.error();
    return response;
}

}  // namespace korvante::platform
