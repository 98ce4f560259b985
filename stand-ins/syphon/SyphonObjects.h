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

typedef struct LksServer {
  uint32_t kind;
  int references;       /* the owner's and one per frame waiting to be copied */
  pthread_mutex_t lock; /* the segment and the fields below; frames are copied on the GPU thread */
  int stopped;
  int directory;
  int segment;
  LksSegmentHeader* header;
  size_t mappedSize;
  uint8_t* staging;
  size_t stagingSize;
  char uuid[LKS_UUID_SIZE];
  char segmentName[LKS_SEGMENT_NAME_SIZE];
  char appName[LKS_NAME_SIZE];
  char serverName[LKS_NAME_SIZE];
} LksServer;

typedef struct LksDescription {
  uint32_t kind;
  LksDirectoryEntry entry;
} LksDescription;

typedef struct LksClient {
  uint32_t kind;
  int segment;
  LksSegmentHeader* header;
  size_t mappedSize;
  int slot;
  char uuid[LKS_UUID_SIZE];
} LksClient;

void lksServerRelease(LksServer* server);
void lksClientRelease(LksClient* client);

#endif
