// The descriptor owner and the EINTR retry that every program here uses.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace backup_rename {

// Repeats a system call that was interrupted by a signal. The call returns
// -1 with errno set on failure, as every call here does.
template <typename Call>
[[nodiscard]] auto RetryOnEintr(Call call) {
  for (;;) {
    const auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  void Close() {
    // What must reach the disk is synced before it is closed (the journal);
    // on Linux a close is never retried after EINTR.
    if (fd_ >= 0) static_cast<void>(::close(fd_));
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace backup_rename
