/* The client: maps a server's segment after checking it, takes a client slot and copies out the
 * latest complete frame on request. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "SyphonObjects.h"
#include "outputs/SyphonRuntime.h"

static const char clientClassTag[] = "SyphonMetalClient";

LKS_EXPORT const void* SyphonMetalClient_class(void) {
  return clientClassTag;
}

LKS_EXPORT void* SyphonMetalClient_alloc(void) {
  LksClient* client = calloc(1, sizeof *client);
  if (!client) return NULL;
  client->kind = lksKindClient;
  client->segment = -1;
  client->slot = -1;
  return client;
}

static LksClient* asClient(void* object) {
  LksClient* client = object;
  return client && client->kind == lksKindClient ? client : NULL;
}

static void disconnect(LksClient* client) {
  if (client->header && client->slot >= 0) {
    int32_t mine = (int32_t)getpid();
    __atomic_compare_exchange_n(&client->header->clientPids[client->slot], &mine, 0, 0, __ATOMIC_ACQ_REL,
                                __ATOMIC_RELAXED);
  }
  client->slot = -1;
  if (client->header) munmap(client->header, client->mappedSize);
  client->header = NULL;
  client->mappedSize = 0;
  if (client->segment >= 0) close(client->segment);
  client->segment = -1;
}

void lksClientRelease(LksClient* client) {
  disconnect(client);
  client->kind = 0;
  free(client);
}

static int takeSlot(LksClient* client) {
  const int32_t pid = (int32_t)getpid();
  for (int i = 0; i < LKS_MAX_CLIENTS; ++i) {
    int32_t seen = __atomic_load_n(&client->header->clientPids[i], __ATOMIC_RELAXED);
    /* A free slot, or one left by a client that died. */
    if (seen != 0 && lksProcessAlive(seen)) continue;
    if (__atomic_compare_exchange_n(&client->header->clientPids[i], &seen, pid, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      client->slot = i;
      return 1;
    }
  }
  return 0;
}

LKS_EXPORT void* SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler(
    void* self, const void* object, void* device, const void* options, void* handler) {
  (void)device;
  (void)options;
  (void)handler;
  LksClient* client = asClient(self);
  if (!client) return NULL;
  const LksDescription* description = object;
  if (!description || description->kind != lksKindDescription || !lksIsUuid(description->entry.uuid))
    goto fail;
  memcpy(client->uuid, description->entry.uuid, sizeof client->uuid);

  char name[LKS_SEGMENT_NAME_SIZE];
  lksSegmentName(name, client->uuid);
  client->segment = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  size_t size = 0;
  if (client->segment < 0 || !lksCheckSegment(client->segment, LKS_HEADER_SIZE, &size)) goto fail;
  client->header = mmap(NULL, LKS_HEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, client->segment, 0);
  if (client->header == MAP_FAILED) {
    client->header = NULL;
    goto fail;
  }
  client->mappedSize = LKS_HEADER_SIZE;
  const LksSegmentHeader* h = client->header;
  if (h->magic != LKS_SEGMENT_MAGIC || h->version != LKS_TRANSPORT_VERSION ||
      h->headerSize != LKS_HEADER_SIZE || memcmp(h->uuid, client->uuid, 37) != 0)
    goto fail;
  if (!takeSlot(client)) goto fail;
  return client;

fail:
  lksClientRelease(client);
  return NULL;
}

static void releaseImage(LksImage* image) {
  if (!image) return;
  free(image->bytes);
  free(image);
}

static void shortWait(void) {
  struct timespec t = {0, 1000000};
  nanosleep(&t, NULL);
}

LKS_EXPORT LksImage* SyphonMetalClient_newFrameImage(void* self) {
  LksClient* client = asClient(self);
  if (!client || !client->header) return NULL;
  LksImage* image = NULL;
  for (int attempt = 0; attempt < 200; ++attempt) {
    LksSegmentHeader* h = client->header;
    const uint64_t before = __atomic_load_n(&h->sequence, __ATOMIC_ACQUIRE);
    if (before & 1u) {
      shortWait();
      continue;
    }
    const uint32_t flags = __atomic_load_n(&h->flags, __ATOMIC_RELAXED);
    const uint64_t frameNumber = __atomic_load_n(&h->frameNumber, __ATOMIC_RELAXED);
    const uint32_t width = __atomic_load_n(&h->width, __ATOMIC_RELAXED);
    const uint32_t height = __atomic_load_n(&h->height, __ATOMIC_RELAXED);
    const uint32_t stride = __atomic_load_n(&h->stride, __ATOMIC_RELAXED);
    const uint32_t latest = __atomic_load_n(&h->latestBuffer, __ATOMIC_RELAXED);
    if ((flags & LKS_FLAG_CLOSED) || frameNumber == 0) break;
    const size_t needed = lksSegmentSizeFor(width, height, stride);
    if (needed == 0 || latest > 1) break;
    size_t size = 0;
    if (!lksCheckSegment(client->segment, needed, &size)) break;
    if (client->mappedSize < needed) {
      /* The server grew the segment for a larger frame: map all of it, then look again. */
      void* mapped = mmap(NULL, needed, PROT_READ | PROT_WRITE, MAP_SHARED, client->segment, 0);
      if (mapped == MAP_FAILED) break;
      munmap(client->header, client->mappedSize);
      client->header = mapped;
      client->mappedSize = needed;
      continue;
    }
    const size_t rowBytes = (size_t)width * 4;
    if (!image) {
      image = calloc(1, sizeof *image);
      if (!image) break;
      image->release = releaseImage;
    }
    if (!image->bytes || (size_t)image->bytesPerRow * (size_t)image->height != rowBytes * height) {
      free(image->bytes);
      image->bytes = malloc(rowBytes * height);
      if (!image->bytes) break;
    }
    image->width = (int32_t)width;
    image->height = (int32_t)height;
    image->bytesPerRow = (int32_t)rowBytes;
    image->format = LKS_IMAGE_FORMAT_BGRA;
    image->frameNumber = frameNumber;
    const uint8_t* buffer = (const uint8_t*)h + LKS_HEADER_SIZE + (size_t)latest * stride * height;
    /* Rows come back top-first. */
    for (uint32_t row = 0; row < height; ++row)
      memcpy(image->bytes + (size_t)row * rowBytes, buffer + (size_t)(height - 1 - row) * stride, rowBytes);
    /* A read-modify-write that changes nothing: its release half keeps the copy ahead of it. */
    if (__atomic_fetch_add(&h->sequence, 0, __ATOMIC_ACQ_REL) == before) return image;
  }
  releaseImage(image);
  return NULL;
}

LKS_EXPORT void SyphonMetalClient_stop(void* self) {
  LksClient* client = asClient(self);
  if (client) disconnect(client);
}
