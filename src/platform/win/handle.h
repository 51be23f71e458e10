// Owners for Win32 resources, so every path out of a function releases what it opened.
#pragma once

#include <windows.h>

#include <utility>

namespace korvante::platform::win {

// A kernel handle closed with CloseHandle. Both null and INVALID_HANDLE_VALUE count as "no handle", since
// Win32 functions use either to report failure.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }

    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Memory the system allocated for the caller with LocalAlloc (security descriptors, SDDL strings).
template <class T>
class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() {
        if (memory_ != nullptr) ::LocalFree(memory_);
    }
    LocalMemory(LocalMemory&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)) {}
    LocalMemory& operator=(LocalMemory&& other) noexcept {
        if (this != &other) std::swap(memory_, other.memory_);
        return *this;
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    T get() const { return memory_; }
    // The out-parameter for the allocating call; anything held before is freed first.
    T* put() {
        if (memory_ != nullptr) ::LocalFree(memory_);
        memory_ = nullptr;
        return &memory_;
    }

private:
    T memory_ = nullptr;
};

// A manual-reset event, initially not signalled.
inline UniqueHandle createEvent() { return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace korvante::platform::win
