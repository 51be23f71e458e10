// The command channel over real named pipes under Wine: the pipe's security and settings, Serve/Call across
// it, deadlines, cancellation, busy and missing pipes, and the client's check of who serves the pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "channel_address.h"
#include "ipc/ipc.h"
#include "platform/win/channel_win.h"
#include "platform/win/handle.h"
#include "platform/win/unicode.h"

using namespace korvante;
using namespace std::chrono_literals;
using json::Json;
using platform::win::LocalMemory;
using platform::win::toUtf8;
using platform::win::toWide;

namespace {

// Full access for LocalSystem and Administrators; read and write, but no creating pipe instances, for
// authenticated users.
constexpr const char* kExpectedPipeSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

using Clock = std::chrono::steady_clock;

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string sidText(PSID sid) {
    LocalMemory<wchar_t*> text;
    if (!::ConvertSidToStringSidW(sid, text.put())) return "?";
    return toUtf8(text.get());
}

// A DACL in a form that does not depend on how rights are spelled: "protected" or not, then each ACE as
// type, flags, access mask with generic rights mapped as for files and pipes, and SID.
std::string canonicalDacl(PSECURITY_DESCRIPTOR security) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(security, &control, &revision);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return "no DACL";
    std::string out = (control & SE_DACL_PROTECTED) ? "protected" : "inherits";
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(dacl, i, &raw)) return out + " unreadable ACE";
        const auto* header = static_cast<ACE_HEADER*>(raw);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            out += " | type " + std::to_string(header->AceType);
            continue;
        }
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        DWORD mask = ace->Mask;
        ::MapGenericMask(&mask, &mapping);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(mask));
        out += " | allow flags " + std::to_string(header->AceFlags) + " " + hex + " " + sidText(&ace->SidStart);
    }
    return out;
}

struct DaclReading {
    std::string sddl;       // exactly as the system spells it
    std::string canonical;  // as canonicalDacl gives it
};

DaclReading readDacl(HANDLE pipe) {
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> security;
    const DWORD code = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, security.put());
    if (code != ERROR_SUCCESS) return {"GetSecurityInfo failed: " + std::to_string(code), ""};
    LocalMemory<wchar_t*> text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(security.get(), SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION, text.put(), nullptr))
        return {"conversion failed: " + std::to_string(::GetLastError()), ""};
    return {toUtf8(text.get()), canonicalDacl(security.get())};
}

std::string expectedCanonicalDacl() {
    LocalMemory<PSECURITY_DESCRIPTOR> security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(kExpectedPipeSecurity).c_str(), SDDL_REVISION_1,
                                                                security.put(), nullptr))
        return "unparsable";
    return canonicalDacl(security.get());
}

std::unique_ptr<platform::ChannelListener> listen(const std::string& address) {
    auto listener = platform::listenChannel(address);
    EXPECT_TRUE(listener.ok()) << listener.errorText();
    return listener ? std::move(*listener) : nullptr;
}

ipc::Reply echo(const std::string& method, const std::optional<Json>& params) {
    if (method == "echo") return ipc::replyWith(params.value_or(Json("absent")));
    return Error("unknown method " + method);
}

}  // namespace

TEST(PipeSecurity, EveryInstanceCarriesTheProtectedDacl) {
    const auto address = test::uniqueChannelAddress();
    auto listener = listen(address);
    ASSERT_TRUE(listener);
    const auto expected = expectedCanonicalDacl();

    const auto first = readDacl(platform::win::waitingPipeInstance(*listener));
    std::cout << "first instance DACL: " << first.sddl << "\n";
    EXPECT_EQ(first.canonical, expected) << first.sddl;
    // Wine keeps the rights as they were given; Windows may map the generic ones to file rights.
    if (underWine()) {
        EXPECT_EQ(first.sddl, kExpectedPipeSecurity);
    }

    // The instance made for the next client after an accepted one is protected the same way.
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto client = platform::dialChannel(address, 3000ms);
    ASSERT_TRUE(client.ok()) << client.errorText();
    ASSERT_TRUE(accepted.get().ok());
    const auto next = readDacl(platform::win::waitingPipeInstance(*listener));
    EXPECT_EQ(next.canonical, expected) << next.sddl;
}

TEST(PipeSecurity, InstancesAreByteStreamsWithTheGivenBuffersAndNoInstanceLimit) {
    auto listener = listen(test::uniqueChannelAddress());
    ASSERT_TRUE(listener);
    DWORD flags = 0, outBuffer = 0, inBuffer = 0, maxInstances = 0;
    ASSERT_TRUE(::GetNamedPipeInfo(platform::win::waitingPipeInstance(*listener), &flags, &outBuffer, &inBuffer,
                                   &maxInstances));
    EXPECT_TRUE(flags & PIPE_SERVER_END);
    EXPECT_FALSE(flags & PIPE_TYPE_MESSAGE);
    EXPECT_EQ(outBuffer, 65536u);
    EXPECT_EQ(inBuffer, 65536u);
    // Unlimited: Windows reports PIPE_UNLIMITED_INSTANCES, Wine the kernel's own value for it, all bits set.
    EXPECT_TRUE(maxInstances == PIPE_UNLIMITED_INSTANCES || maxInstances == 0xFFFFFFFF) << maxInstances;
}

TEST(PipeSecurity, ClientRefusesAPipeThatAnotherUserOwns) {
    // Someone else's pipe under a name the client dials: owned by an unrelated account.
    const auto address = test::uniqueChannelAddress();
    LocalMemory<PSECURITY_DESCRIPTOR> security;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-4444D:(A;;GA;;;WD)",
                                                                       SDDL_REVISION_1, security.put(), nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
    platform::win::UniqueHandle squatter(::CreateNamedPipeW(toWide(address).c_str(), PIPE_ACCESS_DUPLEX,
                                                            PIPE_TYPE_BYTE, 1, 4096, 4096, 0, &attributes));
    if (!squatter) GTEST_SKIP() << "this system does not let the test set a foreign owner";

    auto dialled = platform::dialChannel(address, 1000ms);
    ASSERT_FALSE(dialled.ok());
    EXPECT_NE(dialled.errorText().find("belongs to another user"), std::string::npos) << dialled.errorText();
    auto called = ipc::Call("echo", Json("secret"), 1000ms, address, ipc::Timings{.connectLimit = 500ms});
    ASSERT_FALSE(called.ok());
    EXPECT_EQ(called.errorText(), "service unavailable");
}

TEST(PipeChannel, ServeAndCallExchangeUtf8OverTheRealPipe) {
    const auto address = test::uniqueChannelAddress();
    auto server = ipc::Serve(echo, address);
    ASSERT_TRUE(server.ok()) << server.errorText();
    const Json params = {{"домен", "пример.рф"}, {"check", "✓"}, {"big", std::string(200000, 'z')}};
    auto answer = ipc::Call("echo", params, 5000ms, address);
    ASSERT_TRUE(answer.ok()) << answer.errorText();
    EXPECT_EQ(**answer, params);
    auto failed = ipc::Call("status", std::nullopt, 5000ms, address);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.errorText(), "unknown method status");
}

TEST(PipeChannel, CallWithoutAPipeIsUnavailableAtOnce) {
    const auto started = Clock::now();
    auto answer = ipc::Call("status", std::nullopt, 3000ms, test::uniqueChannelAddress());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.errorText(), "service unavailable");
    EXPECT_LT(Clock::now() - started, 1000ms);
}

TEST(PipeChannel, ReadEndsWithTimeoutWhenTheDeadlinePasses) {
    const auto address = test::uniqueChannelAddress();
    auto listener = listen(address);
    ASSERT_TRUE(listener);
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto client = platform::dialChannel(address, 3000ms);
    ASSERT_TRUE(client.ok()) << client.errorText();
    auto server = accepted.get();
    ASSERT_TRUE(server.ok());

    // The server never answers: the client's read waits for its deadline and no longer.
    char buffer[16];
    const auto started = Clock::now();
    (*client)->setDeadline(started + 300ms);
    auto got = (*client)->read(buffer, sizeof buffer);
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.errorText(), "i/o timeout");
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 2000ms);

    // A deadline already in the past fails at once, even for a write.
    (*client)->setDeadline(Clock::now() - 1ms);
    auto written = (*client)->write("x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.errorText(), "i/o timeout");

    // The connection still works once the deadline is moved: bytes sent now arrive whole.
    (*client)->setDeadline(Clock::now() + 5s);
    (*server)->setDeadline(Clock::now() + 5s);
    ASSERT_TRUE((*server)->write("late\n").ok());
    got = (*client)->read(buffer, sizeof buffer);
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(std::string(buffer, *got), "late\n");
}

TEST(PipeChannel, CancelEndsAPendingReadAndLaterOnes) {
    const auto address = test::uniqueChannelAddress();
    auto listener = listen(address);
    ASSERT_TRUE(listener);
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto client = platform::dialChannel(address, 3000ms);
    ASSERT_TRUE(client.ok()) << client.errorText();
    auto server = accepted.get();
    ASSERT_TRUE(server.ok());

    auto& connection = **server;
    auto reading = std::async(std::launch::async, [&] {
        char buffer[16];
        return connection.read(buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(100ms);
    const auto cancelled = Clock::now();
    connection.cancel();
    auto got = reading.get();
    EXPECT_LT(Clock::now() - cancelled, 1000ms);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.errorText(), "use of closed connection");
    char buffer[4];
    EXPECT_FALSE(connection.read(buffer, sizeof buffer).ok());
}

TEST(PipeChannel, PeerClosingIsTheEndOfTheStream) {
    const auto address = test::uniqueChannelAddress();
    auto listener = listen(address);
    ASSERT_TRUE(listener);
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto client = platform::dialChannel(address, 3000ms);
    ASSERT_TRUE(client.ok()) << client.errorText();
    auto server = accepted.get();
    ASSERT_TRUE(server.ok());

    // Written just before the server closes: the client still reads all of it, then the end.
    const std::string answer(150000, 'a');
    (*server)->setDeadline(Clock::now() + 5s);
    auto writing = std::async(std::launch::async, [&] {
        auto written = (*server)->write(answer);
        server->reset();
        return written;
    });
    (*client)->setDeadline(Clock::now() + 5s);
    std::string received;
    char buffer[65536];
    while (true) {
        auto got = (*client)->read(buffer, sizeof buffer);
        ASSERT_TRUE(got.ok()) << got.errorText();
        if (*got == 0) break;
        received.append(buffer, *got);
    }
    EXPECT_TRUE(writing.get().ok());
    EXPECT_EQ(received.size(), answer.size());
}

TEST(PipeChannel, BusyPipeIsWaitedForWithinTheConnectLimit) {
    const auto address = test::uniqueChannelAddress();
    auto listener = listen(address);
    ASSERT_TRUE(listener);
    // Nobody accepts: the first client takes the only free instance, the next finds the pipe busy.
    auto first = platform::dialChannel(address, 3000ms);
    ASSERT_TRUE(first.ok()) << first.errorText();

    auto started = Clock::now();
    auto refused = platform::dialChannel(address, 300ms);
    auto waited = Clock::now() - started;
    ASSERT_FALSE(refused.ok());
    EXPECT_GE(waited, 250ms) << "a busy pipe is retried until the limit";
    EXPECT_LT(waited, 2000ms);

    // When the server accepts meanwhile, a fresh instance frees up and the waiting client gets it.
    auto accepted = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        return listener->accept();
    });
    started = Clock::now();
    auto second = platform::dialChannel(address, 3000ms);
    EXPECT_TRUE(second.ok()) << second.errorText();
    EXPECT_LT(Clock::now() - started, 2500ms);
    EXPECT_TRUE(accepted.get().ok());
}

TEST(PipeChannel, CloseEndsABlockedAccept) {
    auto listener = listen(test::uniqueChannelAddress());
    ASSERT_TRUE(listener);
    auto accepting = std::async(std::launch::async, [&] { return listener->accept(); });
    std::this_thread::sleep_for(100ms);
    listener->close();
    ASSERT_EQ(accepting.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(accepting.get().ok());
    listener->close();  // again: harmless
    EXPECT_FALSE(listener->accept().ok());
}
