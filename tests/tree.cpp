// Trees for the tests: building them, every call checked, and taking
// snapshots of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.hpp"
#include "lib/system/fd.hpp"

namespace harness {

using backup_rename::UniqueFd;

namespace {
// Names come in whatever order readdir gives them. "." and ".." are left out, as the recursive
// callers would otherwise descend into them without end.
std::vector<std::string> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  Check(d != nullptr, "opendir " + dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Adds an entry for everything below dir, with rel as the prefix of its key; the starting
// directory itself gets none. A root holding d/a yields the keys "d" and "d/a".
void SnapshotInto(const std::string& dir, const std::string& rel, Tree& tree) {
  for (const auto& name : ListNames(dir)) {
    const std::string path = dir + "/" + name;
    const std::string key = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // lstat, so that a symlink is recorded as a link and never followed out of the tree or round a
    // loop.
    Check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    if (S_ISDIR(st.st_mode)) {
      tree[key] = Node{'d', ""};
      SnapshotInto(path, key, tree);
    } else if (S_ISREG(st.st_mode)) {
      tree[key] = Node{'f', ReadFile(path)};
    } else if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminating null and returns the length, so the buffer is cut to it:
      // "../x" leaves 4 bytes.
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      Check(n >= 0, "readlink " + path);
      target.resize(static_cast<std::size_t>(n));
      tree[key] = Node{'l', target};
    } else {
      // Special files are recorded by kind alone: opening a FIFO to read it would block until a
      // writer came.
      tree[key] = Node{S_ISFIFO(st.st_mode) ? 'p' : S_ISCHR(st.st_mode) ? 'c' : '?', ""};
    }
  }
}

std::string Escape(const std::string& s) {
  std::string out;
  // Unsigned, so that a byte such as 0xe9 prints as \xe9 and not as a sign-extended int, which
  // would not fit buf.
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      static_cast<void>(std::snprintf(buf, sizeof buf, "\\x%02x", c));
      out += buf;
    }
  }
  return out;
}
}  // namespace

void PrintTo(const Node& node, std::ostream* os) {
  *os << node.kind << " [" << Escape(node.content) << "]";
}

Tree Snapshot(const std::string& root) {
  Tree tree;
  SnapshotInto(root, "", tree);
  return tree;
}

std::string Describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [path, node] : tree) {
    out << "  " << node.kind << " " << Escape(path);
    if (!node.content.empty()) out << " [" << Escape(node.content) << "]";
    out << "\n";
  }
  return out.str();
}

// Leaves the paths out but counts duplicates, so the result is the same before and after renames,
// while a lost or overwritten file shows.
std::multiset<std::string> Contents(const Tree& tree) {
  std::multiset<std::string> contents;
  for (const auto& [path, node] : tree) {
    if (node.kind == 'f') contents.insert(node.content);
  }
  return contents;
}

std::string Abs(const std::string& path) {
  return path.starts_with("/") ? path : std::string(kRoot) + "/" + path;
}

namespace {
// Makes each directory above the last component, which is left to the caller: "/r/d/a" makes "/r"
// and "/r/d". The search starts at 1 to pass over the leading slash.
void MakeParents(const std::string& abs) {
  for (std::size_t at = abs.find('/', 1); at != std::string::npos; at = abs.find('/', at + 1)) {
    const std::string dir = abs.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0) Check(errno == EEXIST, "mkdir " + dir);
  }
}
}  // namespace

void MakeDir(const std::string& path, unsigned mode) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  if (::mkdir(abs.c_str(), mode) != 0) Check(errno == EEXIST, "mkdir " + abs);
  // mkdir's mode is cut by the umask and ignored for a directory that already exists; chmod sets
  // it exactly in both cases.
  Check(::chmod(abs.c_str(), mode) == 0, "chmod " + abs);
}

void MakeFile(const std::string& path, const std::string& content) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  // O_EXCL makes an existing file a failure, so a test cannot overwrite one by mistake.
  const UniqueFd fd(::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  Check(fd.get() >= 0, "create " + abs);
  Check(::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()),
        "write " + abs);
}

void MakeSymlink(const std::string& target, const std::string& path) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  // The target is stored as given, without Abs, so it may be relative or dangling.
  Check(::symlink(target.c_str(), abs.c_str()) == 0, "symlink " + abs);
}

void MakeFifo(const std::string& path) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  Check(::mkfifo(abs.c_str(), 0644) == 0, "mkfifo " + abs);
}

// Each step works relative to the open parent, so the chain can grow deeper than PATH_MAX allows a
// single path to be. It stops quietly at the first failure and returns the paths of the
// directories made, which may be fewer than names.
std::vector<std::string> MakeChain(const std::vector<std::string>& names) {
  MakeDir(kRoot);
  std::vector<std::string> paths;
  std::string path = kRoot;
  int fd = ::open(kRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : names) {
    if (fd < 0 || ::mkdirat(fd, name.c_str(), 0755) != 0) break;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/" + name;
    paths.push_back(path);
  }
  if (fd >= 0) ::close(fd);
  return paths;
}

void ChownTree(const std::string& path, unsigned uid, unsigned gid) {
  const std::string abs = Abs(path);
  // lchown changes a symlink itself, not its target.
  Check(::lchown(abs.c_str(), uid, gid) == 0, "lchown " + abs);
  struct stat st {};
  Check(::lstat(abs.c_str(), &st) == 0, "lstat " + abs);
  if (!S_ISDIR(st.st_mode)) return;
  for (const auto& name : ListNames(abs)) ChownTree(abs + "/" + name, uid, gid);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file sets the failbit of s here, but str() still gives "".
  s << in.rdbuf();
  return s.str();
}

}  // namespace harness
