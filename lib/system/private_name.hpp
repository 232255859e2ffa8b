// The name of the private directory a move makes beside the files of one
// directory (lib/tree/private_dir.hpp). It sits here, below the tree,
// because an error's text names it too (kPrivateDirTaken, errors.cpp).
#pragma once

#include <string_view>

namespace backup_rename {

// A view of a literal, so data() is NUL-terminated and goes to the C calls.
inline constexpr std::string_view kPrivateDirName = ".backup-rename-private";
static_assert(kPrivateDirName.data()[kPrivateDirName.size()] == '\0');

}  // namespace backup_rename
