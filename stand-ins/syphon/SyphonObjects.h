/* The stand-in framework's objects. Each begins with its kind, so that SyphonObject_release and
 * the functions taking a description can tell what they were given. */
#ifndef LARKSPIRE_SYPHON_OBJECTS_H
#define LARKSPIRE_SYPHON_OBJECTS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "SyphonTransport.h"

#define LKS_EXPORT __attribute__((visibility("default")))

enum {
  lksKindServer = 0x52565253,      /* "SRVR" */
  lksKindClient = 0x544e4c43,      /* "CLNT" */
  lksKindDescription = 0x43534544, /* "DESC" */
  lksKindDirectory = 0x59524944    /* "DIRY" */
};

/* A segment as its server maps it, writable. */
typedef struct LksSegment {
  int fd;
  LksSegmentHeader* header;
  size_t size;
} LksSegment;

typedef struct LksServer {
  uint32_t kind;
  int references; /* the owner's and one per frame waiting to be copied */
  int stopped;    /* atomic */
  int directory;
  char uuid[LKS_UUID_SIZE];
  char appName[LKS_NAME_SIZE];
  char serverName[LKS_NAME_SIZE];

  /* Frames are copied on the threads that execute command buffers, one at a time. Nothing on the
   * caller's thread waits for this lock while a server runs. */
  pthread_mutex_t copyLock;
  LksSegment mapped;
  uint64_t sequence;
  uint64_t frames;
  uint32_t width, height, stride, latestBuffer;
  uint8_t* staging;
  size_t stagingSize;

  /* The segment handed to clients, for the serving thread; held only to read or swap it. */
  pthread_mutex_t shareLock;
  int sharedSegment;
  uint64_t generation;

  /* The serving thread: accepts clients, hands them the segment, notices when they go. */
  pthread_t serving;
  int servingStarted;
  int listener;
  int wake;    /* an eventfd: the segment changed, or the server stops */
  int clients; /* atomic: connections the serving thread holds */
} LksServer;

typedef struct LksDescription {
  uint32_t kind;
  LksDirectoryEntry entry;
} LksDescription;

typedef struct LksClient {
  uint32_t kind;
  int connection;
  uint64_t generation;
  const LksSegmentHeader* header; /* mapped read-only */
  size_t mappedSize;
  char uuid[LKS_UUID_SIZE];
} LksClient;

void lksServerRelease(LksServer* server);
void lksClientRelease(LksClient* client);

#endif
