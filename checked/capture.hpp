// Runs backup-rename with its two output streams on pipes and keeps of
// each what the night is judged by, in memory bounded whatever it prints:
// the first kWrapperKeptBytes of standard output, the first whole lines of
// standard error up to as many bytes, every line of standard error
// counted, and the size of the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/record/night.hpp"

namespace checked {

struct Captured {
  bool ran = false;  // false: not started; notKept says why
  int status = -1;   // 128 + N for signal N; -1: unknown
  std::string out;
  std::uint64_t outMore = 0;  // bytes of standard output not kept
  std::string err;
  std::uint64_t errMore = 0;  // bytes of standard error not kept
  backup_rename::ErrorCounts errors;
  std::string notKept;  // where the output could not all be read: why
};

// Runs tool, with this program's environment and standard input.
[[nodiscard]] Captured RunCaptured(const std::string& tool);

// backup-rename-undo, as installed beside the tool.
[[nodiscard]] std::string UndoBeside(const std::string& tool);
// Runs program with args, its streams on /dev/null, and waits for it.
// Returns its exit status, 128 + N for signal N, or -1 where it could not
// be run or waited for.
[[nodiscard]] int RunQuietly(const std::string& program, const std::vector<std::string>& args);

// Standard error's lines, fed as they come: exposed for the bound's sake.
class ErrorLines {
 public:
  void Feed(std::string_view data);
  // A last line without its line end counts too.
  void Finish();

  std::string kept;
  std::uint64_t more = 0;
  backup_rename::ErrorCounts counts;

 private:
  void Append(std::string_view piece);
  void EndLine();

  std::string line_;  // the current line, or its start where it will not be kept
  std::string tail_;  // its last bytes, where line_ holds only its start
  std::uint64_t size_ = 0;
  bool whole_ = true;
  bool open_ = false;  // bytes of a line without its end yet
};

}  // namespace checked
