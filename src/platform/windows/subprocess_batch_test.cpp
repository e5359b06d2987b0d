// Batch files and hostile arguments: cmd.exe would treat &, |, % and line
// breaks in an argument as its own syntax, so the facility refuses to start a
// batch file at all, however it is named or found.
#include <gtest/gtest.h>

#include "subprocess.h"
#include "testing.h"

namespace {

using testing_support::TempDir;

struct BatchCase {
  const char* file;     // the batch file written to the temporary directory
  const char* program;  // how the program is named to the facility
};

class BatchFileTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchFileTest, IsRefusedAndRunsNothing) {
  TempDir dir;
  // Were the batch file run, it would leave ran.txt; were an argument
  // executed as a command, pwned.txt.
  testing_support::WriteFile(dir / GetParam().file, "@echo off\r\necho ran> \"%~dp0ran.txt\"\r\n");
  std::string program = dir / GetParam().program;
  std::string pwned = dir / "pwned.txt";
  std::vector<std::string> hostile = {"&",
                                      "echo x> " + pwned,
                                      "a & echo x> " + pwned,
                                      "|",
                                      "%PATH%",
                                      "\"& echo x> " + pwned + " &\"",
                                      "^",
                                      "line\r\necho x> " + pwned};

  process::Cmd cmd = process::Make(Context(), program, hostile);
  Error err = cmd.Run();

  ASSERT_TRUE(err);
  std::string text = err.Message();
  EXPECT_EQ(text.rfind("start " + program + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("batch"), std::string::npos) << text;
  EXPECT_EQ(testing_support::ReadFile(dir / "ran.txt"), "");
  EXPECT_EQ(testing_support::ReadFile(pwned), "");
}

INSTANTIATE_TEST_SUITE_P(Names, BatchFileTest,
                         ::testing::Values(BatchCase{"evil.bat", "evil.bat"},
                                           BatchCase{"evil.cmd", "evil.cmd"},
                                           BatchCase{"evil.BAT", "evil.BAT"},
                                           // The system drops trailing dots and blanks.
                                           BatchCase{"evil.bat", "evil.bat."},
                                           BatchCase{"evil.cmd", "evil.cmd . "},
                                           // No extension given: one is found for it.
                                           BatchCase{"evil.bat", "evil"}));

}  // namespace
