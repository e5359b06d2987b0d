// Tests of how the child is started on Windows: the console it gets.
#include "spawn.h"

#include <windows.h>
#include <gtest/gtest.h>

#include "windows/console.h"

namespace {

// With a console, the child is started without console flags and shares
// it; without one (a launcher started detached), it is started with
// CREATE_NO_WINDOW, on a console of its own that has no window, rather than
// in a new console window on the user's desktop. Whether we have a console
// is whether one is attached, window or not (Wine's consoles without a
// display have none).
TEST(SpawnTest, WindowsChildOnOurConsoleOrWithoutAWindow) {
  testing_support::UseOwnConsole();
  const DWORD withConsole = process::ConsoleFlags(process::HaveConsole());
  const bool had = process::HaveConsole();
  // Wine closes the standard handles that joining a console made for us,
  // whatever they are by then: ours are kept out of its reach meanwhile.
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(ids[i]), SetStdHandle(ids[i], nullptr);
  bool left = FreeConsole();
  const bool hasNone = !process::HaveConsole();
  const DWORD withoutConsole = process::ConsoleFlags(process::HaveConsole());
  bool back = AllocConsole();
  for (int i = 0; i < 3; ++i) SetStdHandle(ids[i], saved[i]);
  ASSERT_TRUE(left && back);

  EXPECT_TRUE(had);
  EXPECT_EQ(withConsole, 0u) << "on our console, the child shares it";
  EXPECT_TRUE(hasNone);
  EXPECT_EQ(withoutConsole, static_cast<DWORD>(CREATE_NO_WINDOW))
      << "without a console, the child gets one without a window";
}

}  // namespace
