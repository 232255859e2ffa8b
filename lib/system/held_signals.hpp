#pragma once

#include <signal.h>

namespace backup_rename {

// Holds back, while it lives, the signals that end a run and can wait:
// SIGTERM (systemd's stop and timeout), SIGINT and SIGHUP. They are
// delivered once it goes. SIGKILL cannot wait: what it cuts short is left
// in the private directory, and put back from there.
class HeldSignals {
 public:
  HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals();

 private:
  sigset_t previous_{};
  bool held_ = false;
};

}  // namespace backup_rename
