/*
 * The constructor adds three signals to the blocked mask and saves the old mask; the destructor
 * puts that back, if the block succeeded.
 */
#include "lib/system/held_signals.hpp"

#include <signal.h>

#include <initializer_list>

namespace backup_rename {

HeldSignals::HeldSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
  held_ = ::sigprocmask(SIG_BLOCK, &ending, &previous_) == 0;
}

HeldSignals::~HeldSignals() {
  if (held_) static_cast<void>(::sigprocmask(SIG_SETMASK, &previous_, nullptr));
}

}  // namespace backup_rename
