// Error values and Result<T>: every operation that can fail returns one of these instead of throwing.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace korvante {

// An error carries its text only; callers recognise conditions by comparing texts.
struct Error {
    std::string text;

    Error() = default;
    // Explicit, so a plain string never silently becomes an Error.
    explicit Error(std::string message) : text(std::move(message)) {}
    bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are non-explicit, so a function returning Result<T> can return a T or an
    // Error directly.
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : value_(std::in_place_index<1>, std::move(error)) {}

    // Index 0 holds the value and index 1 the error; exactly one of them is present.
    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // With assertions disabled, asking for the wrong alternative makes std::get throw
    // std::bad_variant_access.
    T& value() & { assert(ok()); return std::get<0>(value_); }
    const T& value() const& { assert(ok()); return std::get<0>(value_); }
    // Moves the value out, leaving this Result holding a moved-from T.
    T&& value() && { assert(ok()); return std::get<0>(std::move(value_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(value_); }
    const std::string& errorText() const { return error().text; }

private:
    std::variant<T, Error> value_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // Only this constructor sets failed_, so a default-constructed Result<void> is a success with
    // an empty error_.
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(failed_); return error_; }
    const std::string& errorText() const { return error().text; }

private:
    Error error_;
    bool failed_ = false;
};

// {} selects the default constructor, which means success.
inline Result<void> success() { return {}; }

}  // namespace korvante
