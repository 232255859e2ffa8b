/*
 * Throws one exception type, so local descriptors close as the stack unwinds; DieErrno must run
 * before errno changes.
 */
#include "failure.hpp"

#include <cerrno>

namespace preview {

void Die(int status, const std::string& message) { throw Failure(status, message, 0); }

void DieErrno(int status, const std::string& what) { throw Failure(status, what, errno); }

void DieWith(int status, const std::string& what, int err) { throw Failure(status, what, err); }

}  // namespace preview
