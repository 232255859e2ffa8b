// How the preview ends when it cannot show an exact list: one status per
// cause, one message, thrown from wherever setup or a check fails and
// printed once, by main.
#pragma once

#include <string>
#include <utility>

namespace preview {

inline constexpr int kRefused = 1;     // cannot run here: not root, no metacopy, a mount inside
inline constexpr int kUsage = 2;       // an argument it does not take
inline constexpr int kNotExact = 3;    // the journal does not match the overlay, or the
                                       // night may find no room the overlay had
inline constexpr int kToolFailed = 4;  // the tool could not be run, ended abnormally, was
                                       // stopped or ran past its bound
inline constexpr int kNotClean = 5;    // exact, but the unit would judge the night not clean

// What failed, and the error (0 for none): its text is made where it is
// printed.
class Failure {
 public:
  Failure(int status, std::string message, int err)
      : status_(status), message_(std::move(message)), err_(err) {}
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] int err() const { return err_; }

 private:
  int status_;
  std::string message_;
  int err_;
};

[[noreturn]] void Die(int status, const std::string& message);
// The same, with errno as the error.
[[noreturn]] void DieErrno(int status, const std::string& what);
// The same, with err as the error.
[[noreturn]] void DieWith(int status, const std::string& what, int err);

}  // namespace preview
