// A single-line text editor for the pair form: typing, pasting, cursor
// moves, backspace and delete, with a length limit in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vc::tui {

class TextInput {
 public:
  TextInput() = default;
  TextInput(std::string placeholder, size_t limit)
      : placeholder_(std::move(placeholder)), limit_(limit) {}

  // Editing keys by the loop's names ("left", "backspace", ...); others
  // are ignored.
  void key(const std::string& k);
  // Typed or pasted text, inserted at the cursor up to the limit;
  // characters that are not printable are dropped.
  void insert(std::string_view text);
  void reset() {
    value_.clear();
    pos_ = 0;
  }
  void focus(bool on) { focused_ = on; }

  bool focused() const { return focused_; }
  const std::string& value() const { return value_; }
  const std::string& placeholder() const { return placeholder_; }
  // Byte offset of the cursor in value().
  size_t cursor() const { return pos_; }

 private:
  std::string placeholder_;
  size_t limit_ = 0;
  std::string value_;
  size_t pos_ = 0;
  bool focused_ = false;
};

}  // namespace vc::tui
