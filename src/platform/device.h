// What the operating system tells about this machine, for the device registry: a stable machine id, the host
// name and the system's description. Raw values only; the registry client builds the device's identity.
#pragma once

#include <optional>
#include <string>

namespace korvante::platform {

// Values under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion (64-bit view); a value that
// cannot be read is empty.
struct WindowsVersionValues {
    std::string ProductName;
    std::string CurrentBuildNumber;
    std::string DisplayVersion;
};

struct DeviceFacts {
    // "windows" or "linux".
    std::string platform;
    // Windows: MachineGuid of HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography (64-bit view). Linux: the
    // content of /etc/machine-id without surrounding white space. Absent when it cannot be read.
    std::optional<std::string> machineId;
    // The computer's host name; empty when it cannot be read.
    std::string hostName;
    // Windows: the version values; absent when their key cannot be opened. Always absent on Linux.
    std::optional<WindowsVersionValues> windowsVersion;
    // Linux: PRETTY_NAME of /etc/os-release; absent when there is none. Always absent on Windows.
    std::optional<std::string> osName;
};

// Reads the facts now (nothing is cached).
DeviceFacts deviceFacts();

}  // namespace korvante::platform
