// A trivial Windows program that imports SHELL32.dll (for the command-line
// splitter): what loading that DLL and the ones it pulls in costs at start-up.
#include <windows.h>
#include <shellapi.h>

int main(void) {
  int n;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &n);
  if (args) LocalFree(args);
  return args ? 0 : 1;
}
