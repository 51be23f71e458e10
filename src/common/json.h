// JSON on nlohmann's ordered_json: parsing with bounded nesting, decoding objects into records with keys
// matched regardless of letter case (unknown keys ignored), and encoding with a fixed key order and
// omit-empty rules.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace korvante::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse accepts; deeper documents are refused instead of
// risking the stack in later recursive copies and dumps.
inline constexpr int kMaxDepth = 512;

// Parses one JSON text. Errors read like a decoder's message ("unexpected end of JSON input" for empty
// input). Exceptions of the library never leave this function.
Result<Json> parse(std::string_view text);

// Compact encoding on one line; invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const Json& value);
// Two-space indentation, no trailing newline.
std::string indented(const Json& value);

// Text of a JSON value's kind as decoders name it ("string", "number", "bool", "array", "object", "null").
std::string kindName(const Json& value);

// ---- decoding records -------------------------------------------------------------------------------

// One field of a record: its key and how a JSON value is stored into it.
struct Field {
    std::string_view key;
    std::function<Result<void>(const Json& value, const std::string& where)> assign;
};

// Decodes `value` (an object, or null which changes nothing) into the given fields. Keys are matched
// without regard to ASCII letter case; keys that name no field are ignored; when a document repeats a key,
// the last occurrence wins. `typeName` names the record in error texts.
Result<void> decodeObject(const Json& value, std::string_view typeName, std::initializer_list<Field> fields);

// Store conversions. A JSON null leaves a plain field unchanged and makes an optional one absent.
Result<void> assignValue(const Json& value, const std::string& where, std::string& out);
Result<void> assignValue(const Json& value, const std::string& where, bool& out);
Result<void> assignValue(const Json& value, const std::string& where, std::int64_t& out);
Result<void> assignValue(const Json& value, const std::string& where, int& out);
Result<void> assignValue(const Json& value, const std::string& where, double& out);
Result<void> assignValue(const Json& value, const std::string& where, std::vector<std::string>& out);
Result<void> assignValue(const Json& value, const std::string& where, Json& out);

template <class T>
Result<void> assignValue(const Json& value, const std::string& where, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T decoded{};
    if (out) decoded = *out;
    auto stored = assignValue(value, where, decoded);
    if (!stored) return stored;
    out = std::move(decoded);
    return {};
}

template <class T>
Field field(std::string_view key, T& out) {
    return Field{key, [&out](const Json& value, const std::string& where) { return assignValue(value, where, out); }};
}

// Error text for a value of the wrong kind, in the decoder's usual wording.
Error typeMismatch(const Json& value, const std::string& where, std::string_view expected);

// ---- encoding records -------------------------------------------------------------------------------

// Writes `value` under `key` unless it is empty (empty text, zero, false, empty list).
void putOmitEmpty(Json& object, const char* key, const std::string& value);
void putOmitEmpty(Json& object, const char* key, bool value);
void putOmitEmpty(Json& object, const char* key, std::int64_t value);
void putOmitEmpty(Json& object, const char* key, const std::vector<std::string>& value);

// Writes a present optional always (an empty list as [], false as false); an absent one not at all.
template <class T>
void putIfPresent(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Lists are written as [] rather than null when empty.
inline Json stringArray(const std::vector<std::string>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

}  // namespace korvante::json
