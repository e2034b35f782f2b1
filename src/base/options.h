// Command line options: one or two leading dashes, the value after "=" or
// as the next word, a switch without a value; parsing stops at the first
// word that is not an option (or after "--") and leaves the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vc {

// "-h", "-help" or "--help" where the set does not define that name.
extern const Error ErrHelp;  // "flag: help requested"

class OptionSet {
 public:
  explicit OptionSet(std::string name);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Each stores its default in *dst at once and the parsed value later;
  // dst must outlive the set. Names are unique within a set.
  void addText(std::string name, std::string* dst, std::string def, std::string help);
  void addInt(std::string name, int64_t* dst, int64_t def, std::string help);
  // Takes no value, or "=true", "=false" (also 1, t, T, TRUE, True and
  // their false forms).
  void addSwitch(std::string name, bool* dst, bool def, std::string help);

  // Parsing also stops, without taking it, at any of these exact words.
  void stopAt(std::vector<std::string> words) { stopWords_ = std::move(words); }
  // Complaints and the usage go here; standard error by default.
  void setOutput(Sink out) { out_ = std::move(out); }
  // Replaces the option listing that follows a complaint or answers a
  // help request.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // On a bad option the complaint and the usage are written to the output
  // and the complaint is returned; a help request writes only the usage and
  // returns ErrHelp.
  Error parse(std::span<const std::string> words);
  // For commands whose options follow their positional arguments: parses
  // the words after the first `positionals` (all of them when fewer).
  Error parseAfter(std::span<const std::string> words, size_t positionals);
  // The words left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the last parse gave the option a value.
  bool isSet(std::string_view name) const;

  const std::string& name() const { return name_; }
  // "Usage of NAME:" and one entry per option, sorted by name, with its
  // help text and its default when that is not the zero value.
  std::string listing() const;
  void writeUsage() const;

 private:
  enum class Kind { Text, Int, Switch };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string def;  // as text, for the listing
    std::string* text = nullptr;
    int64_t* num = nullptr;
    bool* flag = nullptr;
    bool set = false;
  };

  Option* find(std::string_view name);
  Error fail(std::string text);

  std::string name_;
  std::vector<Option> opts_;
  std::vector<std::string> stopWords_;
  std::vector<std::string> rest_;
  Sink out_;
  std::function<void()> usage_;
};

}  // namespace vc
