#include <set>

#include "base/text.h"
#include "cmd/commands.h"

namespace vc::cmd {

Error notAvailable(const std::string& word) {
  return Error::make(word + " is not available in this version of velcord yet");
}

Error runClient(const paths::Paths&, const std::string& word, const std::vector<std::string>&) {
  static const std::set<std::string> known = {
      "status", "local",  "share",  "unshare", "pair-code", "pair",
      "remote", "attach", "detach", "reverse", "unpair",    "paired-only"};
  if (!known.count(word)) return Error::make("unknown command " + quote(word) + " (try 'velcord help')");
  return notAvailable(word);
}

}  // namespace vc::cmd
