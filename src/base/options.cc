/*
 * Parses command words into variables that the caller registered. The add functions store each
 * default and append a record pointing to the target; parse then walks the words, looks each name
 * up among the records, writes the value through the pointer and marks the option as set. It ends
 * at the first word that is no option or at the first complaint, and keeps the remaining words for
 * rest(). Complaints go through fail, which writes the usage after them.
 */
#include "base/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace vc {

const Error ErrHelp = Error::make("flag: help requested");

OptionSet::OptionSet(std::string name) : name_(std::move(name)), out_(fdSink(STDERR_FILENO)) {}

// def is copied to *dst before it is moved into the record; after the move its content could be
// gone.
void OptionSet::addText(std::string name, std::string* dst, std::string def, std::string help) {
  *dst = def;
  opts_.push_back({.name = std::move(name),
                   .kind = Kind::Text,
                   .help = std::move(help),
                   .def = std::move(def),
                   .text = dst});
}

void OptionSet::addInt(std::string name, int64_t* dst, int64_t def, std::string help) {
  *dst = def;
  opts_.push_back({.name = std::move(name),
                   .kind = Kind::Int,
                   .help = std::move(help),
                   .def = std::to_string(def),
                   .num = dst});
}

void OptionSet::addSwitch(std::string name, bool* dst, bool def, std::string help) {
  *dst = def;
  opts_.push_back({.name = std::move(name),
                   .kind = Kind::Switch,
                   .help = std::move(help),
                   .def = def ? "true" : "false",
                   .flag = dst});
}

// The pointer leads into opts_, so adding another option can make it dangle.
OptionSet::Option* OptionSet::find(std::string_view name) {
  for (auto& o : opts_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool OptionSet::isSet(std::string_view name) const {
  for (const auto& o : opts_) {
    if (o.name == name) return o.set;
  }
  return false;
}

Error OptionSet::fail(std::string text) {
  if (out_) out_(text + "\n");
  writeUsage();
  return Error::make(std::move(text));
}

namespace {

// Decimal only: a leading zero does not switch to octal, as a user
// typing "--seconds 010" means ten.
const char* parseInt(std::string_view s, int64_t* v) {
  std::string_view digits = s;
  // from_chars takes a minus sign but no plus, so the plus is dropped here. A minus after it is
  // refused, or "+-5" would read as -5.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return "parse error";
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || end != digits.data() + digits.size()) return "parse error";
  *v = n;
  return nullptr;
}

const char* parseBool(std::string_view s, bool* v) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == w) {
      *v = true;
      return nullptr;
    }
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == w) {
      *v = false;
      return nullptr;
    }
  }
  return "parse error";
}

}  // namespace

Error OptionSet::parse(std::span<const std::string> words) {
  // Only the marks are reset: an option missing from words keeps what its target holds, be it the
  // default or the value of an earlier parse.
  for (auto& o : opts_) o.set = false;
  size_t i = 0;
  // rest_ begins at i as it stands at the call. A word with bad syntax is therefore still
  // included, while for an unknown option i has already moved past it.
  auto finish = [&](Error e) {
    rest_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return e;
  };
  while (i < words.size()) {
    const std::string& w = words[i];
    if (std::find(stopWords_.begin(), stopWords_.end(), w) != stopWords_.end()) break;
    // An empty word and a lone "-" count as ordinary words and end the options.
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = w[1] == '-' ? 2 : 1;
    if (dashes == 2 && w.size() == 2) {
      i++;
      break;
    }
    std::string_view name = std::string_view(w).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(fail("bad flag syntax: " + w));
    }
    i++;
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so -name=a=b has the value a=b.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Option* o = find(name);
    if (!o) {
      if (name == "help" || name == "h") {
        writeUsage();
        return finish(ErrHelp);
      }
      return finish(fail("flag provided but not defined: -" + std::string(name)));
    }
    // A switch never takes the next word: in "-v false" it becomes true, and false is left in
    // rest_.
    if (o->kind == Kind::Switch) {
      if (!hasValue) {
        *o->flag = true;
      } else if (const char* why = parseBool(value, o->flag)) {
        return finish(
            fail("invalid boolean value " + quote(value) + " for -" + o->name + ": " + why));
      }
      o->set = true;
      continue;
    }
    if (!hasValue) {
      if (i == words.size()) return finish(fail("flag needs an argument: -" + o->name));
      // The next word is taken as it is, even when it starts with a dash or is a stop word: "-n
      // -5" gives -5.
      value = words[i++];
    }
    if (o->kind == Kind::Int) {
      if (const char* why = parseInt(value, o->num)) {
        return finish(fail("invalid value " + quote(value) + " for flag -" + o->name + ": " + why));
      }
    } else {
      *o->text = std::string(value);
    }
    o->set = true;
  }
  return finish(Error());
}

// subspan needs an offset within the span: with one word and positionals 2 the offset becomes 1,
// and nothing is left to parse.
Error OptionSet::parseAfter(std::span<const std::string> words, size_t positionals) {
  return parse(words.subspan(std::min(positionals, words.size())));
}

std::string OptionSet::listing() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Option*> sorted;
  for (const auto& o : opts_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    std::string line = "  -" + o->name;
    if (o->kind == Kind::Text) line += " string";
    if (o->kind == Kind::Int) line += " int";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Defaults are kept as text for each kind, so the zero values are compared as an empty string,
    // "0" and "false".
    bool zero = (o->kind == Kind::Text && o->def.empty()) ||
                (o->kind == Kind::Int && o->def == "0") ||
                (o->kind == Kind::Switch && o->def == "false");
    if (!zero) line += " (default " + (o->kind == Kind::Text ? quote(o->def) : o->def) + ")";
    out += line + "\n";
  }
  return out;
}

void OptionSet::writeUsage() const {
  if (usage_) {
    usage_();
  } else if (out_) {
    out_(listing());
  }
}

}  // namespace vc
