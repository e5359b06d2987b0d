// The launcher's fixed names on Windows.
#pragma once

#include <string_view>

// Every log and fatal message ends with this (added by logLine and fatalLine
// in main.cpp).
inline constexpr std::string_view lineEnd = "\r\n";
// The worker executable inside each epoch directory.
inline constexpr std::string_view workerFile = "worker.exe";
