// A command handler on a fresh settings store and a recording engine, with its cloud requests going to the
// test cloud.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/strings.h"
#include "fake_engine.h"
#include "files.h"
#include "service/handler.h"
#include "temp_dir.h"
#include "test_cloud.h"

namespace korvante::test {

// A well-formed subscription key.
inline constexpr const char* kKey = "0f8e6c2a-5b1d-4e3f-9a7c-1d2e3f4a5b6c";

// The identity the handler's registry requests carry in these tests.
inline devices::Identity thisTestDevice() { return {std::string(64, 'b'), "Test PC", "Windows 11 Pro 23H2", "windows"}; }

class ServiceCloudTest : public CloudTest {
protected:
    void TearDown() override {
        if (handler) handler->StopBackground();
    }

    // The product's options with the test cloud's addresses and the test identity.
    service::HandlerOptions cloudOptions() const {
        service::HandlerOptions options;
        options.subscription.url = cloud->url() + "/servers.txt";
        options.registry.cloudUrl = cloud->url();
        options.registry.identity = thisTestDevice;
        return options;
    }

    // Opens the store with `settings` as settings.json ("" = none) and a handler on it.
    void open(const std::string& settings, service::HandlerOptions options) {
        if (handler) handler->StopBackground();
        handler.reset();
        if (!settings.empty()) writeText(dir / "settings.json", settings);
        store = store::Store::OpenAt(dir / "settings.json");
        handler = std::make_unique<service::Handler>(*store, engine, std::move(options));
    }
    void open(const std::string& settings) { open(settings, cloudOptions()); }

    ipc::Reply call(const std::string& method, const std::optional<json::Json>& params = std::nullopt) {
        return handler->Handle(method, params);
    }

    void serve(const std::string& document, bool base64 = false) {
        ASSERT_TRUE(cloud->config({{"servers", document}, {"servers_base64", base64}}));
    }

    void rule(const json::Json& spec) { ASSERT_TRUE(cloud->rule(spec)); }

    // The requests the cloud received for `path` ("" = every path), in order.
    std::vector<json::Json> requestsTo(const std::string& path = "") {
        std::vector<json::Json> found;
        auto all = cloud->requests();
        EXPECT_TRUE(all) << all.errorText();
        if (!all) return found;
        for (const auto& entry : *all)
            if (path.empty() || entry.value("path", "") == path) found.push_back(entry);
        return found;
    }

    // A request header by name, regardless of letter case; "" when absent.
    static std::string header(const json::Json& entry, const std::string& name) {
        for (const auto& [key, value] : entry["headers"].items())
            if (equalsIgnoringAsciiCase(key, name)) return value.get<std::string>();
        return {};
    }

    TempDir dir;
    FakeEngine engine;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<service::Handler> handler;
};

}  // namespace korvante::test
