#define _GNU_SOURCE
#include "SyphonTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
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

int lksOpenDirectory(int create) {
  char path[4096];
  if (!directoryPath(path, sizeof path)) return -1;
  if (create && mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
  /* O_NOFOLLOW: a symlink planted at the path is refused, never followed. */
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !privateToUser(&st)) {
    close(fd);
    return -1;
  }
  return fd;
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

void lksSegmentName(char out[LKS_SEGMENT_NAME_SIZE], const char* uuid) {
  snprintf(out, LKS_SEGMENT_NAME_SIZE, "/lks-syphon-%u-%.36s", (unsigned)geteuid(), uuid);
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

int lksCheckSegment(int fd, size_t minimumSize, size_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !privateToUser(&st) || st.st_size < 0 ||
      (size_t)st.st_size < minimumSize)
    return 0;
  *size = (size_t)st.st_size;
  return 1;
}

size_t lksSegmentSizeFor(uint32_t width, uint32_t height, uint32_t stride) {
  if (width < 1 || height < 1 || width > LKS_MAX_DIMENSION || height > LKS_MAX_DIMENSION) return 0;
  if (stride % 4 != 0 || stride < 4 * width || stride > 4 * LKS_MAX_DIMENSION) return 0;
  return LKS_HEADER_SIZE + 2 * (size_t)stride * height;
}

int lksProcessAlive(int32_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}
