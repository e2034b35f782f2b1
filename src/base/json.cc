#include "base/json.h"

#include <climits>

namespace vc::json {

std::string encode(const Json& v, int indent) {
  std::string raw = v.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Error checkDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth)
          return Error::format("json: nested deeper than %d levels", maxDepth);
        break;
      case ']':
      case '}':
        // The end of the first value: what follows is not read.
        if (--depth <= 0) return {};
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        // A first value that is not a container has no nesting.
        if (depth == 0) return {};
    }
  }
  return {};
}

namespace {

Result<Json> parseValue(std::string_view text, int maxDepth, bool whole) {
  if (Error e = checkDepth(text, maxDepth)) return e;
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return Error::make("EOF");
  Json j;
  try {
    // Unless whole, the first value is read and what follows it is left, as
    // a stream would. Parsing the text in place keeps the C++ streams (and
    // their locales) out of the program.
    nlohmann::detail::json_sax_dom_parser<Json> dom(j);
    Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json, whole);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the words.
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    // Input that ends inside a value reads as truncated, whatever token
    // the parser was in.
    if (e.id == 101 && e.byte >= text.size()) return Error::make("unexpected EOF");
    return Error::make("json: " + what);
  } catch (const Json::exception& e) {
    // Other parser failures, such as a number too large for a double.
    std::string what = e.what();
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return Error::make("json: " + what);
  }
  return j;
}

}  // namespace

Result<Json> decodeFirst(std::string_view text, int maxDepth) {
  return parseValue(text, maxDepth, false);
}

Result<Json> decode(std::string_view text, int maxDepth) {
  return parseValue(text, maxDepth, true);
}

Error rejectUnknown(const Json& obj, std::initializer_list<std::string_view> known) {
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (auto k : known) {
      if (it.key() == k) {
        ok = true;
        break;
      }
    }
    if (!ok) return Error::make("json: unknown field \"" + it.key() + "\"");
  }
  return {};
}

namespace {
Error typeError(const char* key, const Json& v, const char* want) {
  return Error::make(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                     " of type " + want);
}
}  // namespace

Error getString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Error getBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key, *it, "bool");
  out = it->get<bool>();
  return {};
}

Error getInt(const Json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return typeError(key, *it, "int");
  // Above the signed range the conversion would wrap to a negative value.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX)
    return Error::make("json: cannot unmarshal number " + it->dump() + " into field " + key +
                       " of type int");
  out = it->get<long long>();
  return {};
}

Error getUint32(const Json& obj, const char* key, uint32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 0xffffffffLL)
    return typeError(key, *it, "uint32");
  out = static_cast<uint32_t>(it->get<long long>());
  return {};
}

}  // namespace vc::json
