/*
 * Wraps nlohmann::ordered_json with four things: a parser that checks nesting depth first and
 * turns library exceptions into Error results, two dump styles that replace invalid UTF-8, a
 * record decoder, and omit-empty writers. decodeObject walks a document's members. For each key
 * that matches a Field ignoring ASCII case, it calls that field's assign, which lands in one of
 * the assignValue overloads. Each overload leaves its target untouched on null and reports wrong
 * kinds through typeMismatch.
 */
#include "common/json.h"

#include <limits>

#include "common/strings.h"

namespace korvante::json {
namespace {

// Finds how deeply arrays and objects nest, skipping string contents. Linear in the text.
bool nestingWithin(std::string_view text, int limit) {
    // Counts brackets outside strings only; a backslash skips the escaped character so that \"
    // does not end a string. Malformed text is left to the parser.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') --depth;
    }
    return true;
}

// The library's message without its exception tag and without the echo of the text it read, which may be
// long or private.
std::string cleanParseMessage(std::string message) {
    // Removes a leading "[json.exception.…] " tag. It then cuts from "; last read: " up to a later
    // "; expected ", or to the end when none follows.
    if (message.rfind("[json.exception.", 0) == 0) {
        const auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    const auto lastRead = message.find("; last read: ");
    if (lastRead != std::string::npos) {
        const auto expected = message.rfind("; expected ");
        if (expected != std::string::npos && expected > lastRead) message.erase(lastRead, expected - lastRead);
        else message.erase(lastRead);
    }
    return message;
}

bool fitsInt64(const Json& value) {
    // The library stores non-negative integers as unsigned, so those fit only up to
    // 9223372036854775807. Floats never fit, so 1.5 fails.
    if (value.is_number_integer() && !value.is_number_unsigned()) return true;
    return value.is_number_unsigned() &&
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

Result<Json> parse(std::string_view text) {
    // Input of only white space is reported here in the decoder's wording rather than the
    // library's.
    if (trimAsciiSpace(text).empty()) return Error("unexpected end of JSON input");
    // Refused before parsing: 513 nested openings already fail.
    if (!nestingWithin(text, kMaxDepth)) return Error("exceeded max depth");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return Error(cleanParseMessage(e.what()));
    }
}

// Indent -1 keeps everything on one line, and false leaves non-ASCII characters unescaped.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string indented(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string kindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        // Any other kind, such as discarded or binary, gets the generic name.
        default: return "value";
    }
}

Error typeMismatch(const Json& value, const std::string& where, std::string_view expected) {
    return Error("json: cannot unmarshal " + kindName(value) + " into " + where + " of type " + std::string(expected));
}

Result<void> decodeObject(const Json& value, std::string_view typeName, std::initializer_list<Field> fields) {
    if (value.is_null()) return {};
    if (!value.is_object()) return typeMismatch(value, "value", typeName);
    // Members are visited in document order. A key that matches several fields is assigned to the
    // first only. Two keys differing only in case both assign, and the later one wins. The first
    // failing field stops decoding, and fields assigned before it stay changed.
    for (const auto& [key, member] : value.items()) {
        for (const auto& field : fields) {
            if (!equalsIgnoringAsciiCase(key, field.key)) continue;
            auto assigned = field.assign(member, "field " + std::string(typeName) + "." + std::string(field.key));
            if (!assigned) return assigned;
            break;
        }
    }
    return {};
}

Result<void> assignValue(const Json& value, const std::string& where, std::string& out) {
    if (value.is_null()) return {};
    if (!value.is_string()) return typeMismatch(value, where, "string");
    out = value.get<std::string>();
    return {};
}

Result<void> assignValue(const Json& value, const std::string& where, bool& out) {
    if (value.is_null()) return {};
    if (!value.is_boolean()) return typeMismatch(value, where, "bool");
    out = value.get<bool>();
    return {};
}

Result<void> assignValue(const Json& value, const std::string& where, std::int64_t& out) {
    if (value.is_null()) return {};
    if (!fitsInt64(value)) return typeMismatch(value, where, "int64");
    out = value.get<std::int64_t>();
    return {};
}

// Goes through int64 first, then checks the range: 3000000000 fits int64 but not int, so it fails
// and out is unchanged.
Result<void> assignValue(const Json& value, const std::string& where, int& out) {
    if (value.is_null()) return {};
    if (!fitsInt64(value)) return typeMismatch(value, where, "int");
    const auto wide = value.get<std::int64_t>();
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return typeMismatch(value, where, "int");
    out = static_cast<int>(wide);
    return {};
}

Result<void> assignValue(const Json& value, const std::string& where, double& out) {
    if (value.is_null()) return {};
    // Integers are accepted too and converted to double.
    if (!value.is_number()) return typeMismatch(value, where, "float64");
    out = value.get<double>();
    return {};
}

Result<void> assignValue(const Json& value, const std::string& where, std::vector<std::string>& out) {
    // Unlike the scalar overloads, null empties the list.
    if (value.is_null()) {
        out.clear();
        return {};
    }
    if (!value.is_array()) return typeMismatch(value, where, "[]string");
    // Built in a local vector, so a non-string element fails without touching out; null elements
    // become empty strings.
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& item : value) {
        if (item.is_null()) {
            items.emplace_back();
            continue;
        }
        if (!item.is_string()) return typeMismatch(item, where, "string");
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

// Any value, null included, is copied as it is.
Result<void> assignValue(const Json& value, const std::string&, Json& out) {
    out = value;
    return {};
}

// Keys appear in call order, since the object type keeps insertion order.
void putOmitEmpty(Json& object, const char* key, const std::string& value) {
    if (!value.empty()) object[key] = value;
}

void putOmitEmpty(Json& object, const char* key, bool value) {
    if (value) object[key] = true;
}

void putOmitEmpty(Json& object, const char* key, std::int64_t value) {
    if (value != 0) object[key] = value;
}

void putOmitEmpty(Json& object, const char* key, const std::vector<std::string>& value) {
    if (!value.empty()) object[key] = stringArray(value);
}

}  // namespace korvante::json
