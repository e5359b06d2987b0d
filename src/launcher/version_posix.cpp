// The launcher's version in its executable: only POSIX specific code.
//
// The launcher has no options (every argument is the worker's), so the
// version is read from the file instead: `readelf -p .comment launcher` or
// `strings launcher | grep '^launcher '`. The text goes where the compiler puts
// its own identification, a section that stripping keeps.
asm(".ident \"launcher " LAUNCHER_VERSION "\"");
