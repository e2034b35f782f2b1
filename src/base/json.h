// JSON in the system's fixed form: keys in declaration order, HTML-sensitive
// characters escaped, strict decoding of requests.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::json {

using Json = nlohmann::ordered_json;

// Compact when indent < 0; escapes < > & U+2028 U+2029.
std::string encode(const Json& v, int indent = -1);

// Deepest nesting of arrays and objects that decoding accepts: the deepest
// record (a reply's device list) needs 3, the rest is room for fields that
// newer versions add. Deeper input from outside costs memory out of all
// proportion to its size, so it is refused before anything is built.
inline constexpr int kMaxDepth = 8;

// Reads the first JSON value of text and ignores what follows; an empty
// text is the error "EOF". A first value nested deeper than maxDepth is an
// error.
Result<Json> decodeFirst(std::string_view text, int maxDepth = kMaxDepth);

// The whole text as one JSON value: anything but white space after it is
// an error, as in a file that must hold exactly one.
Result<Json> decode(std::string_view text, int maxDepth = kMaxDepth);

// The depth check of decodeFirst on its own, for decoders of other shapes.
Error checkDepth(std::string_view text, int maxDepth = kMaxDepth);

// `json: unknown field "KEY"` for the first key of obj not in known.
Error rejectUnknown(const Json& obj, std::initializer_list<std::string_view> known);

// Typed field access with Go-like type errors; a missing or null field
// leaves out unchanged.
Error getString(const Json& obj, const char* key, std::string& out);
Error getBool(const Json& obj, const char* key, bool& out);
Error getInt(const Json& obj, const char* key, long long& out);
Error getUint32(const Json& obj, const char* key, uint32_t& out);

}  // namespace vc::json
