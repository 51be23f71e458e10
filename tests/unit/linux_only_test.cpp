// Linux-only behaviour: the channel's Unix socket and the settings file's permissions.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "channel_address.h"
#include "files.h"
#include "ipc/ipc.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace korvante;
using namespace std::chrono_literals;

namespace {

// Answers every method with an empty success, so a call only shows that the request reached the
// server and a reply came back.
ipc::Reply noneHandler(const std::string&, const std::optional<json::Json>&) { return ipc::replyWithoutData(); }

// Leaves a socket file behind the way a crashed server does: bound, then closed without unlinking.
void leaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address keeps its last byte as the terminator, because strncpy copies
    // at most one byte less than the buffer, so a long path is cut short rather than overrunning
    // it.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A failing ASSERT inside this void helper returns only from the helper; the calling test
    // carries on and then fails at its own checks.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace

TEST(UnixSocketChannel, StaleSocketIsReplaced) {
    const auto address = test::uniqueChannelAddress();
    // A bound but unused socket file now sits at the address, so the Call below succeeds only if
    // Serve removed it and bound a fresh one.
    leaveStaleSocket(address);
    auto server = ipc::Serve(noneHandler, address);
    ASSERT_TRUE(server.ok()) << server.errorText();
    EXPECT_TRUE(ipc::Call("x", std::nullopt, 5s, address).ok());
}

TEST(UnixSocketChannel, SomethingElseAtThePathIsNeverRemoved) {
    const auto address = test::uniqueChannelAddress();
    // A regular file at the address must make Serve fail and must be left with exactly its old
    // content.
    test::writeText(address, "not a socket");
    auto server = ipc::Serve(noneHandler, address);
    EXPECT_FALSE(server.ok());
    EXPECT_EQ(test::readText(address), "not a socket");
    ::unlink(address.c_str());
    ::unlink((address + ".lock").c_str());
}

TEST(UnixSocketChannel, EveryLocalUserMayConnectAndTheSocketGoesAwayWithTheServer) {
    const auto address = test::uniqueChannelAddress();
    {
        auto server = ipc::Serve(noneHandler, address);
        ASSERT_TRUE(server.ok());
        struct stat info {};
        ASSERT_EQ(::stat(address.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // Read and write for owner, group and others (0666), so any local account can connect.
        EXPECT_EQ(info.st_mode & 0777, 0666u);
    }
    // Once the server leaves the scope above, the socket path must no longer exist; the separate
    // ".lock" file is removed by the test itself.
    EXPECT_NE(::access(address.c_str(), F_OK), 0);
    ::unlink((address + ".lock").c_str());
}


TEST(SettingsFileOnLinux, OnlyTheServiceAccountMayReadTheKey) {
    test::TempDir dir;
    auto store = store::Store::OpenAt(dir / "settings.json");
    ASSERT_TRUE(store->Update([](store::Settings& s) { s.UUID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"; }).ok());
    struct stat info {};
    ASSERT_EQ(::stat((dir / "settings.json").c_str(), &info), 0);
    // Only the owner may read or write the file (0600) once an update has saved it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
