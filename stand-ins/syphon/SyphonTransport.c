#define _GNU_SOURCE
#include "SyphonTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

static int directoryPath(char* out, size_t size) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  int n;
  if (runtime && runtime[0] == '/')
    n = snprintf(out, size, "%s/lks-syphon", runtime);
  else
    n = snprintf(out, size, "/tmp/lks-syphon-%u", (unsigned)geteuid());
  return n > 0 && (size_t)n < size;
}

static int privateToUser(const struct stat* st) {
  return st->st_uid == geteuid() && (st->st_mode & 077) == 0;
}

static void explain(char reason[LKS_REASON_SIZE], const char* format, ...) {
  if (!reason) return;
  va_list args;
  va_start(args, format);
  vsnprintf(reason, LKS_REASON_SIZE, format, args);
  va_end(args);
}

static const char* describeError(int error, char* buffer, size_t size) {
  return strerror_r(error, buffer, size);
}

/* Why the path cannot be opened as the directory. */
static void explainUnopenable(char reason[LKS_REASON_SIZE], const char* path, int error) {
  struct stat st;
  char text[128];
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    explain(reason, "%s is a symbolic link", path);
  else if (error == ENOTDIR)
    explain(reason, "%s is not a directory", path);
  else
    explain(reason, "%s could not be opened (%s)", path, describeError(error, text, sizeof text));
}

int lksOpenDirectory(int create, char reason[LKS_REASON_SIZE]) {
  char path[4096], text[128];
  if (!directoryPath(path, sizeof path)) {
    explain(reason, "the folder's path is too long ($XDG_RUNTIME_DIR)");
    return -1;
  }
  if (create && mkdir(path, 0700) != 0 && errno != EEXIST) {
    explain(reason, "%s could not be created (%s)", path, describeError(errno, text, sizeof text));
    return -1;
  }
  /* O_NOFOLLOW: a symlink planted at the path is refused, never followed. */
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    explainUnopenable(reason, path, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    explain(reason, "%s is not a directory", path);
  } else if (st.st_uid != geteuid()) {
    explain(reason, "%s belongs to user %u, not to user %u", path, (unsigned)st.st_uid, (unsigned)geteuid());
  } else if ((st.st_mode & 077) != 0) {
    explain(reason, "%s is open to other users (mode %04o)", path, (unsigned)(st.st_mode & 07777));
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

int lksIsUuid(const char* text) {
  for (int i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return 0;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return 0;
    }
  }
  return text[36] == '\0';
}

int lksMakeUuid(char out[LKS_UUID_SIZE]) {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) return 0;
  b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
  memset(out, 0, LKS_UUID_SIZE);
  snprintf(out, LKS_UUID_SIZE, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return 1;
}

void lksSocketPath(char out[LKS_SOCKET_PATH_SIZE], int directory, const char* uuid) {
  /* Through the descriptor of the checked directory: short whatever the directory's own path. */
  snprintf(out, LKS_SOCKET_PATH_SIZE, "/proc/self/fd/%d/%.36s.sock", directory, uuid);
}

int lksReadEntry(int directory, const char* fileName, LksDirectoryEntry* entry) {
  /* O_NONBLOCK: opening a planted FIFO must not hang; it is refused below as not regular. */
  int fd = openat(directory, fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && privateToUser(&st) &&
           st.st_size == (off_t)sizeof(LksDirectoryEntry) &&
           read(fd, entry, sizeof *entry) == (ssize_t)sizeof *entry;
  close(fd);
  if (!ok || entry->magic != LKS_ENTRY_MAGIC || entry->version != LKS_TRANSPORT_VERSION ||
      entry->uid != (uint32_t)geteuid() || entry->pid <= 0)
    return 0;
  entry->uuid[LKS_UUID_SIZE - 1] = '\0';
  entry->appName[LKS_NAME_SIZE - 1] = '\0';
  entry->serverName[LKS_NAME_SIZE - 1] = '\0';
  if (!lksIsUuid(entry->uuid)) return 0;
  return strncmp(fileName, entry->uuid, 36) == 0 && strcmp(fileName + 36, ".entry") == 0;
}

int lksCheckSegment(int fd, size_t* size) {
  struct stat st;
  struct statfs fs;
  /* Only a memfd can carry the size seals; a huge-page one could still fault when the pool runs
   * dry, so the file must live in shared memory proper. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || fstatfs(fd, &fs) != 0 ||
      fs.f_type != TMPFS_MAGIC)
    return 0;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return 0;
  const size_t largest = lksSegmentSizeFor(LKS_MAX_DIMENSION, LKS_MAX_DIMENSION, 4 * LKS_MAX_DIMENSION);
  if (st.st_size < (off_t)LKS_HEADER_SIZE || (uint64_t)st.st_size > largest) return 0;
  *size = (size_t)st.st_size;
  return 1;
}

size_t lksSegmentSizeFor(uint32_t width, uint32_t height, uint32_t stride) {
  if (width < 1 || height < 1 || width > LKS_MAX_DIMENSION || height > LKS_MAX_DIMENSION) return 0;
  if (stride % 4 != 0 || stride < 4 * width || stride > 4 * LKS_MAX_DIMENSION) return 0;
  return LKS_HEADER_SIZE + 2 * (size_t)stride * height;
}

int lksPeerIs(int socket, int32_t pid) {
  struct ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return 0;
  return peer.uid == geteuid() && (pid == 0 || peer.pid == pid);
}

int lksSendSegment(int socket, int segment, uint64_t generation) {
  LksSegmentMessage message = {LKS_MESSAGE_MAGIC, LKS_TRANSPORT_VERSION, generation};
  struct iovec data = {&message, sizeof message};
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr header = {0};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  struct cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(rights), &segment, sizeof segment);
  return sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)sizeof message;
}

int lksReceiveSegment(int socket, int* segment, uint64_t* generation) {
  LksSegmentMessage message;
  struct iovec data = {&message, sizeof message};
  union {
    char bytes[CMSG_SPACE(sizeof(int) * 4)];
    struct cmsghdr align;
  } control;
  struct msghdr header = {0};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  const ssize_t n = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  /* Every descriptor that came is taken, so that none is left open; exactly one is wanted. */
  int received = -1, count = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < fds; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (count++ == 0)
        received = fd;
      else
        close(fd);
    }
  }
  if (n != (ssize_t)sizeof message || count != 1 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
      message.magic != LKS_MESSAGE_MAGIC || message.version != LKS_TRANSPORT_VERSION) {
    if (received >= 0) close(received);
    return -1;
  }
  *segment = received;
  *generation = message.generation;
  return 1;
}

int lksProcessAlive(int32_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}
