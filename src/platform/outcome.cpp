// How a started child's run ended: only truly operating-system-independent
// code.
#include "outcome.h"

#include <iterator>
#include <string>

#include "subprocess.h"

namespace process {

size_t ReasonCapacity(std::string_view path) {
  // A path, a few words, and four system messages of a line or two each.
  return path.size() + 8192;
}

void AppendExitStatus(FixedText& out, unsigned long code) {
  if (code >= 0x10000)
    (out << "exit status 0x").Hex(code);
  else
    out << "exit status " << static_cast<unsigned long long>(code);
}

Error Reason(const Outcome& o, Error::Draft& draft) {
  const int failures[] = {o.readErr[0], o.readErr[1], o.pollErr, o.stopErr};
  const bool clean = failures[0] == 0 && failures[1] == 0 && failures[2] == 0 && failures[3] == 0;
  if (o.end == Outcome::End::kExited && o.value == 0 && clean) return {};
  FixedText& text = draft.Text();
  int first = 0;
  switch (o.end) {
    case Outcome::End::kExited: AppendExitStatus(text, o.value); break;
    case Outcome::End::kSignalled:
      text << "signal: ";
      if (o.signalName)
        text << o.signalName;
      else
        text << "signal " << static_cast<unsigned long long>(o.value);
      break;
    case Outcome::End::kUnknown:
      text << "waiting for the exit failed: ";
      AppendSystemMessage(text, static_cast<int>(o.value));
      first = static_cast<int>(o.value);
      break;
  }
  const char* what[] = {
      "; reading stdout failed: ", "; reading stderr failed: ", "; waiting for output failed: ",
      "; the stop request could not be carried out: "};
  for (size_t i = 0; i < std::size(failures); ++i) {
    if (failures[i] == 0) continue;
    text << what[i];
    AppendSystemMessage(text, failures[i]);
    if (first == 0) first = failures[i];
  }
  return draft.Finish(first);
}

void AppendStartFailed(FixedText& out, std::string_view path, std::string_view step, int code) {
  out << "start " << path << ": " << step << ": ";
  AppendSystemMessage(out, code, path);
}

Error StartFailed(std::string_view path, std::string_view step, int code) {
  Error::Draft draft(ReasonCapacity(path) + step.size());
  AppendStartFailed(draft.Text(), path, step, code);
  return draft.Finish(code);
}

std::string ExitStatusText(unsigned long code) {
  char buf[64];
  FixedText text(buf, sizeof buf);
  AppendExitStatus(text, code);
  return std::string(text.View());
}

}  // namespace process
