/* How the stand-in framework shares frames between processes: one POSIX shared-memory segment
 * per server and one entry file per server in a per-user directory. Everything a process reads
 * here may have been written by another one, so every field is checked before it is used.
 *
 * Directory: "$XDG_RUNTIME_DIR/lks-syphon" (when that is an absolute path), else
 * "/tmp/lks-syphon-<uid>"; a real directory (not a symlink), owned by the user, mode 0700. Each
 * server writes "<uuid>.entry" there (mode 0600, written to a temporary name and renamed) and
 * removes it when it stops.
 *
 * Segment: "/lks-syphon-<uid>-<uuid>", created exclusively with mode 0600: a header of
 * LKS_HEADER_SIZE bytes, then two frame buffers of stride x height bytes each, rows bottom-first.
 * The server writes a new frame into the buffer that is not the latest, then publishes it by
 * moving `sequence` (odd while the header's frame fields change); a frame of a new size is
 * written with `sequence` odd throughout, since the buffers move. A reader copies the latest
 * buffer and keeps the copy only when `sequence` was even and unchanged across the copy. */
#ifndef LARKSPIRE_SYPHON_TRANSPORT_H
#define LARKSPIRE_SYPHON_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LKS_SEGMENT_MAGIC 0x59534b4cu /* "LKSY" */
#define LKS_ENTRY_MAGIC 0x44534b4cu   /* "LKSD" */
#define LKS_TRANSPORT_VERSION 1u
#define LKS_HEADER_SIZE 4096u
#define LKS_MAX_CLIENTS 16
#define LKS_MAX_DIMENSION 16384
#define LKS_NAME_SIZE 64
#define LKS_UUID_SIZE 40 /* 36 characters, a NUL, padding */
#define LKS_SEGMENT_NAME_SIZE 96
#define LKS_FLAG_CLOSED 1u

typedef struct LksSegmentHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t headerSize;
  int32_t serverPid;
  char uuid[LKS_UUID_SIZE];
  uint64_t sequence;
  uint64_t frameNumber; /* 0 before the first frame */
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t latestBuffer; /* 0 or 1 */
  uint32_t flags;
  uint32_t reserved;
  int32_t clientPids[LKS_MAX_CLIENTS]; /* 0: free slot */
} LksSegmentHeader;

typedef struct LksDirectoryEntry {
  uint32_t magic;
  uint32_t version;
  int32_t pid;
  uint32_t uid;
  char uuid[LKS_UUID_SIZE];
  char appName[LKS_NAME_SIZE];
  char serverName[LKS_NAME_SIZE];
} LksDirectoryEntry;

/* The user's directory as an open descriptor, created first when `create` is set; -1 when it is
 * missing, not a directory, a symlink, another user's or open to others. */
int lksOpenDirectory(int create);
/* Whether the text is a UUID in its 36-character form. */
int lksIsUuid(const char* text);
/* A fresh random UUID; 0 on failure. */
int lksMakeUuid(char out[LKS_UUID_SIZE]);
void lksSegmentName(char out[LKS_SEGMENT_NAME_SIZE], const char* uuid);
/* Reads and checks "<uuid>.entry" in the directory: a regular file of the user's, not open to
 * others, of the entry's size, with the magic, the version and the UUID of its name. Strings
 * come back NUL-terminated. 1 when the entry is sound. */
int lksReadEntry(int directory, const char* fileName, LksDirectoryEntry* entry);
/* Checks an open segment: a regular object of the user's, not open to others, at least
 * `minimumSize` bytes. Gives its size; 1 when sound. */
int lksCheckSegment(int fd, size_t minimumSize, size_t* size);
/* The segment size a frame layout needs, or 0 when the layout is out of bounds. */
size_t lksSegmentSizeFor(uint32_t width, uint32_t height, uint32_t stride);
int lksProcessAlive(int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
