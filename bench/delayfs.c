// delayfs: serves the regular files of one directory, flat, and waits a
// fixed time before every write, flush and fsync. A loop device over one of
// its files behaves like a rotating disk without queueing: it runs single
// threaded (one request at a time), and the kernel sends at most 128 KiB a
// write. Reads are not delayed: the bench measures what the writes and the
// syncs cost. No file can be created, removed or resized. The file
// "requests" (not in the directory) tells how many writes, flushes and
// fsyncs it has served, and the bytes written.
//
//   delayfs BACKING-DIR DELAY-MS MOUNT-POINT
//
// It stays in the foreground and unmounts on SIGTERM, SIGINT or SIGHUP, and
// when its parent dies (the bench, however it ends).
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int g_backing = -1;  // the backing directory, opened once
static struct timespec g_delay;
// What was served so far; one request at a time, so no lock is needed.
static unsigned long long g_writes, g_flushes, g_fsyncs, g_bytes;
static const char kRequests[] = "/requests";
static const uint64_t kRequestsFh = UINT64_MAX;

static void Wait(void) {
  struct timespec left = g_delay;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// path is "/" or "/NAME"; NAME must be a plain name.
static const char* Name(const char* path) {
  const char* name = path + 1;
  return (*name == '\0' || strchr(name, '/') != NULL) ? NULL : name;
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  conn->max_write = 128 * 1024;
  cfg->use_ino = 0;
  cfg->direct_io = 0;
  return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != NULL && fi->fh != kRequestsFh) return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
  if (strcmp(path, "/") == 0) return fstat(g_backing, st) == 0 ? 0 : -errno;
  if (strcmp(path, kRequests) == 0) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = 4096;  // more than it holds; read with direct I/O
    return 0;
  }
  const char* name = Name(path);
  if (name == NULL) return -ENOENT;
  if (fstatat(g_backing, name, st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  return S_ISREG(st->st_mode) ? 0 : -ENOENT;
}

static int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  const int fd = openat(g_backing, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    const int err = errno;
    close(fd);
    return -err;
  }
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    if (e->d_type == DT_REG) fill(buf, e->d_name, NULL, 0, 0);
  }
  closedir(dir);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, kRequests) == 0) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->fh = kRequestsFh;
    fi->direct_io = 1;
    return 0;
  }
  const char* name = Name(path);
  if (name == NULL) return -ENOENT;
  const int fd = openat(g_backing, name, (fi->flags & O_ACCMODE) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  if (fi->fh == kRequestsFh) {
    char text[160];
    const int len =
        snprintf(text, sizeof text, "writes %llu\nflushes %llu\nfsyncs %llu\nbytes %llu\n",
                 g_writes, g_flushes, g_fsyncs, g_bytes);
    if (offset >= len) return 0;
    const size_t n = (size_t)len - (size_t)offset < size ? (size_t)len - (size_t)offset : size;
    memcpy(buf, text + offset, n);
    return (int)n;
  }
  for (;;) {
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    if (n >= 0) return (int)n;
    if (errno != EINTR) return -errno;
  }
}

static int Write(const char* path, const char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  (void)path;
  Wait();
  ++g_writes;
  g_bytes += size;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite((int)fi->fh, buf + done, size - done, offset + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    done += (size_t)n;
  }
  return (int)size;
}

// The backing file is not synced: the delay stands for the disk's own
// cache flush, and the image is scratch.
static int Flush(const char* path, struct fuse_file_info* fi) {
  (void)path;
  if (fi->fh == kRequestsFh) return 0;
  Wait();
  ++g_flushes;
  return 0;
}

static int FSync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path, (void)datasync, (void)fi;
  Wait();
  ++g_fsyncs;
  return 0;
}

static int Release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  if (fi->fh != kRequestsFh) close((int)fi->fh);
  return 0;
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttr,
    .readdir = ReadDir,
    .open = Open,
    .read = Read,
    .write = Write,
    .flush = Flush,
    .fsync = FSync,
    .release = Release,
};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: delayfs BACKING-DIR DELAY-MS MOUNT-POINT\n");
    return 2;
  }
  char* end = NULL;
  const long ms = strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || ms < 0 || ms > 10000) {
    fprintf(stderr, "delayfs: bad delay %s (milliseconds, 0 to 10000)\n", argv[2]);
    return 2;
  }
  g_delay.tv_sec = ms / 1000;
  g_delay.tv_nsec = (ms % 1000) * 1000000L;
  g_backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_backing < 0) {
    fprintf(stderr, "delayfs: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  // The bench may be killed outright: the mount must not outlive it. The
  // check after prctl covers a parent that died before it.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  // -f: foreground, so the bench can wait for it; -s: one request at a time.
  char* args[] = {argv[0], "-f", "-s", "-o", "fsname=delayfs,subtype=delayfs", argv[3], NULL};
  return fuse_main(6, args, &kOperations, NULL);
}
