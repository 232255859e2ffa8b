#include "failure.hpp"

#include <cerrno>
#include <cstring>

namespace preview {

void Die(int status, const std::string& message) { throw Failure(status, message); }

void DieErrno(int status, const std::string& what) {
  Die(status, what + ": " + std::strerror(errno));
}

}  // namespace preview
