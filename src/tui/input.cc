/*
 * Edits a UTF-8 string around a cursor kept as a byte offset on character boundaries, stepping
 * back over continuation bytes and forward by the decoded width.
 */
#include "tui/input.h"

#include "base/text.h"

namespace vc::tui {

namespace {

size_t prevRune(const std::string& s, size_t pos) {
  if (pos == 0) return 0;
  size_t p = pos - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

size_t nextRune(const std::string& s, size_t pos) {
  if (pos >= s.size()) return s.size();
  return pos + decodeRune(std::string_view(s).substr(pos)).width;
}

}  // namespace

void TextInput::key(const std::string& k) {
  if (k == "left") {
    pos_ = prevRune(value_, pos_);
  } else if (k == "right") {
    pos_ = nextRune(value_, pos_);
  } else if (k == "home" || k == "ctrl+a") {
    pos_ = 0;
  } else if (k == "end" || k == "ctrl+e") {
    pos_ = value_.size();
  } else if (k == "backspace") {
    // At offset 0 both ends are 0 and nothing is erased; after a two-byte character at the start,
    // p is 0 and both bytes go.
    size_t p = prevRune(value_, pos_);
    value_.erase(p, pos_ - p);
    pos_ = p;
  } else if (k == "delete") {
    value_.erase(pos_, nextRune(value_, pos_) - pos_);
  } else if (k == "ctrl+u") {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (k == "ctrl+k") {
    value_.erase(pos_);
  }
}

void TextInput::insert(std::string_view rest) {
  size_t have = runeCount(value_);
  while (!rest.empty() && have < limit_) {
    Rune r = decodeRune(rest);
    // A dropped character does not count towards the limit, but its bytes are still consumed below
    // so the loop advances.
    if (r.rune >= 0 && isPrintable(r.rune)) {
      value_.insert(pos_, rest.substr(0, r.width));
      pos_ += r.width;
      ++have;
    }
    rest.remove_prefix(r.width);
  }
}

}  // namespace vc::tui
