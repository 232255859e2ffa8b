// The seccomp filters of the harness, for RunTool's child and its parent.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "lib/system/fd.hpp"

namespace harness {

// In the child: each listed system call fails with its errno.
bool InstallFailures(const std::vector<std::pair<long, int>>& fail);
// In the child: each listed system call waits for a supervisor; returns the
// listener descriptor, or -1.
int InstallTrap(const std::vector<long>& calls);
// The listener, from the child to the parent over a socket.
void SendFd(int socket, int fd);
backup_rename::UniqueFd ReceiveFd(int socket);
// In the parent: answers one held call, as options.onTrap says.
void AnswerTrap(int listener, const RunOptions& options);

}  // namespace harness
