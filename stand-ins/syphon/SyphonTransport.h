/* How the stand-in framework shares frames between processes: one sealed memory file per server,
 * handed to its clients over a socket, and one entry file per server in a per-user directory.
 * Everything a process reads here may have been written by another one, so every field is checked
 * before it is used, and no peer can make another one's memory access fault.
 *
 * Directory: "$XDG_RUNTIME_DIR/lks-syphon" (when that is an absolute path), else
 * "/tmp/lks-syphon-<uid>"; a real directory (not a symlink), owned by the user, mode 0700. Each
 * server writes "<uuid>.entry" there (mode 0600, written to a temporary name and renamed), listens
 * on the Unix seqpacket socket "<uuid>.sock" beside it, and removes both when it stops.
 *
 * Segment: a memfd of LKS_HEADER_SIZE bytes of header, then two frame buffers of stride x height
 * bytes each, rows bottom-first. It has no name anyone could open, and it is sealed before it is
 * handed out: its size never changes (F_SEAL_SHRINK, F_SEAL_GROW), so no process can cut it down
 * under a mapping, and nobody writes it but the server through the mapping it made before sealing
 * (F_SEAL_FUTURE_WRITE). Clients map it read-only and refuse a segment that could shrink. The
 * server writes a new frame into the buffer that is not the latest, then publishes it by moving
 * `sequence` (odd while the frame fields change); a reader copies the latest buffer and keeps the
 * copy only when `sequence` was even and unchanged across the copy. A frame of another size goes
 * into a new segment: the old one is marked LKS_FLAG_REPLACED once the new one holds the frame.
 *
 * Socket: the server checks that a client is the user's, then sends it an LksSegmentMessage with
 * the segment's descriptor (SCM_RIGHTS) when it connects and whenever the segment is replaced.
 * Clients send nothing; a client that stops shuts its side down and waits for the server to close
 * the connection, so that the server no longer counts it once its stop returns. A client checks
 * that the server is the user's process that wrote the entry. The server counts the connections
 * it holds: those are its clients, and a client that dies closes its own. */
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
#define LKS_MESSAGE_MAGIC 0x4d534b4cu /* "LKSM" */
#define LKS_TRANSPORT_VERSION 2u
#define LKS_HEADER_SIZE 4096u
#define LKS_MAX_CLIENTS 16
#define LKS_MAX_DIMENSION 16384
#define LKS_NAME_SIZE 64
#define LKS_UUID_SIZE 40 /* 36 characters, a NUL, padding */
#define LKS_SOCKET_PATH_SIZE 108
#define LKS_REASON_SIZE 512
#define LKS_FLAG_REPLACED 1u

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

/* What comes with a segment's descriptor; generations count the server's segments from 1. */
typedef struct LksSegmentMessage {
  uint32_t magic;
  uint32_t version;
  uint64_t generation;
} LksSegmentMessage;

/* The user's directory as an open descriptor, created first when `create` is set; -1 when it is
 * missing, not a directory, a symlink, another user's or open to others. Then `reason` (when not
 * NULL) names the path and what is wrong with it. */
int lksOpenDirectory(int create, char reason[LKS_REASON_SIZE]);
/* Whether the text is a UUID in its 36-character form. */
int lksIsUuid(const char* text);
/* A fresh random UUID; 0 on failure. */
int lksMakeUuid(char out[LKS_UUID_SIZE]);
/* The path of the server's socket inside the open directory, for bind and connect. */
void lksSocketPath(char out[LKS_SOCKET_PATH_SIZE], int directory, const char* uuid);
/* Reads and checks "<uuid>.entry" in the directory: a regular file of the user's, not open to
 * others, of the entry's size, with the magic, the version and the UUID of its name. Strings
 * come back NUL-terminated. 1 when the entry is sound. */
int lksReadEntry(int directory, const char* fileName, LksDirectoryEntry* entry);
/* Checks a segment received from a server: a memory file of the user's sealed against shrinking,
 * at least a header and at most the largest layout. Gives its size; 1 when it can be mapped. */
int lksCheckSegment(int fd, size_t* size);
/* The segment size a frame layout needs, or 0 when the layout is out of bounds. */
size_t lksSegmentSizeFor(uint32_t width, uint32_t height, uint32_t stride);
/* Whether the other end of a connected socket is a process of the user, and `pid` when it is not
 * 0. */
int lksPeerIs(int socket, int32_t pid);
/* Sends the segment's descriptor without waiting; 1 when sent. */
int lksSendSegment(int socket, int segment, uint64_t generation);
/* Takes the next message without waiting: 1 with a segment's descriptor (the caller's to close),
 * 0 when none is waiting, -1 when the connection ended or the peer sent something else. */
int lksReceiveSegment(int socket, int* segment, uint64_t* generation);
int lksProcessAlive(int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
