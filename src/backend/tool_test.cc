#include "backend/tool.h"

#include <gtest/gtest.h>

#include "backend/tool_sys.h"

namespace vc::backend {
namespace {

// Arguments that a Windows program must get back as they are; the Windows
// build also reads each line back with the system's own parser.
struct QuoteCase {
  std::string arg, quoted;
};
const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
    {R"(C:\dir\)", R"(C:\dir\)"},
    {R"(with space\)", R"("with space\\")"},
    {R"(two\\ end\\)", R"("two\\ end\\\\")"},
    {R"(back\"quote)", R"("back\\\"quote")"},
    {R"(\\")", R"("\\\\\"")"},
    {R"(")", R"("\"")"},
    {"a\"b", R"("a\"b")"},
    {"ünïcode", "ünïcode"},
    {"--busid=3-1", "--busid=3-1"},
};

TEST(WindowsCommandLine, QuotesWhatTheRuntimeReadsBack) {
  for (const auto& c : kQuoteCases)
    EXPECT_EQ(sys::windowsCommandLine(R"(C:\tools\t.exe)", {c.arg}),
              R"("C:\tools\t.exe" )" + c.quoted)
        << c.arg;
  EXPECT_EQ(sys::windowsCommandLine(R"(C:\Program Files\usbipd-win\usbipd.exe)",
                                    {"bind", "--busid", "3-1"}),
            R"("C:\Program Files\usbipd-win\usbipd.exe" bind --busid 3-1)");
  EXPECT_EQ(sys::windowsCommandLine("x.exe", {}), R"("x.exe")");
}

}  // namespace
}  // namespace vc::backend
