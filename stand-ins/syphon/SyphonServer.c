/* The server: announces itself in the directory and copies each published frame into its
 * segment when the frame's command buffer executes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SyphonObjects.h"
#include "outputs/SyphonRuntime.h"

static const char serverClassTag[] = "SyphonMetalServer";

LKS_EXPORT const void* SyphonMetalServer_class(void) {
  return serverClassTag;
}

LKS_EXPORT void* SyphonMetalServer_alloc(void) {
  LksServer* server = calloc(1, sizeof *server);
  if (!server) return NULL;
  server->kind = lksKindServer;
  server->references = 1;
  server->directory = -1;
  server->segment = -1;
  pthread_mutex_init(&server->lock, NULL);
  return server;
}

static LksServer* asServer(void* object) {
  LksServer* server = object;
  return server && server->kind == lksKindServer ? server : NULL;
}

static void copyName(char out[LKS_NAME_SIZE], const char* name) {
  memset(out, 0, LKS_NAME_SIZE);
  if (!name) return;
  size_t n = strnlen(name, LKS_NAME_SIZE - 1);
  memcpy(out, name, n);
}

static int writeEntry(LksServer* server) {
  LksDirectoryEntry entry;
  memset(&entry, 0, sizeof entry);
  entry.magic = LKS_ENTRY_MAGIC;
  entry.version = LKS_TRANSPORT_VERSION;
  entry.pid = (int32_t)getpid();
  entry.uid = (uint32_t)geteuid();
  memcpy(entry.uuid, server->uuid, sizeof entry.uuid);
  memcpy(entry.appName, server->appName, sizeof entry.appName);
  memcpy(entry.serverName, server->serverName, sizeof entry.serverName);

  char temporary[64], final[64];
  snprintf(temporary, sizeof temporary, ".%.36s.tmp", server->uuid);
  snprintf(final, sizeof final, "%.36s.entry", server->uuid);
  int fd = openat(server->directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  int ok = fchmod(fd, 0600) == 0 && write(fd, &entry, sizeof entry) == (ssize_t)sizeof entry;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(server->directory, temporary, server->directory, final) == 0) return 1;
  unlinkat(server->directory, temporary, 0);
  return 0;
}

static void closeSegment(LksServer* server) {
  if (server->header) munmap(server->header, server->mappedSize);
  server->header = NULL;
  server->mappedSize = 0;
  if (server->segment >= 0) {
    close(server->segment);
    shm_unlink(server->segmentName);
  }
  server->segment = -1;
}

static void withdraw(LksServer* server) {
  if (server->directory < 0) return;
  char final[64];
  snprintf(final, sizeof final, "%.36s.entry", server->uuid);
  unlinkat(server->directory, final, 0);
  close(server->directory);
  server->directory = -1;
}

LKS_EXPORT void* SyphonMetalServer_initWithName_device_options(void* self, const char* name, void* device,
                                                               const void* options) {
  (void)device;
  (void)options;
  LksServer* server = asServer(self);
  if (!server) return NULL;
  copyName(server->serverName, name);
  copyName(server->appName, program_invocation_short_name);
  if (!lksMakeUuid(server->uuid)) goto fail;
  lksSegmentName(server->segmentName, server->uuid);
  server->directory = lksOpenDirectory(1);
  if (server->directory < 0) goto fail;
  server->segment = shm_open(server->segmentName, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (server->segment < 0) goto fail;
  if (fchmod(server->segment, 0600) != 0 || ftruncate(server->segment, LKS_HEADER_SIZE) != 0) goto fail;
  server->header = mmap(NULL, LKS_HEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, server->segment, 0);
  if (server->header == MAP_FAILED) {
    server->header = NULL;
    goto fail;
  }
  server->mappedSize = LKS_HEADER_SIZE;
  memset(server->header, 0, sizeof *server->header);
  server->header->magic = LKS_SEGMENT_MAGIC;
  server->header->version = LKS_TRANSPORT_VERSION;
  server->header->headerSize = LKS_HEADER_SIZE;
  server->header->serverPid = (int32_t)getpid();
  memcpy(server->header->uuid, server->uuid, sizeof server->uuid);
  if (!writeEntry(server)) goto fail;
  return server;

fail:
  withdraw(server);
  closeSegment(server);
  lksServerRelease(server);
  return NULL;
}

typedef struct FrameCopy {
  LksServer* server;
  const LksTexture* texture;
  int x, y, width, height;
  int flipped;
} FrameCopy;

static void unreference(LksServer* server) {
  if (__atomic_sub_fetch(&server->references, 1, __ATOMIC_ACQ_REL) != 0) return;
  pthread_mutex_lock(&server->lock);
  withdraw(server);
  closeSegment(server);
  pthread_mutex_unlock(&server->lock);
  pthread_mutex_destroy(&server->lock);
  free(server->staging);
  server->kind = 0;
  free(server);
}

void lksServerRelease(LksServer* server) {
  unreference(server);
}

static int ensureMapped(LksServer* server, size_t size) {
  if (size <= server->mappedSize) return 1;
  if (ftruncate(server->segment, (off_t)size) != 0) return 0;
  void* mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, server->segment, 0);
  if (mapped == MAP_FAILED) return 0;
  munmap(server->header, server->mappedSize);
  server->header = mapped;
  server->mappedSize = size;
  return 1;
}

/* A sub-region goes through the staging buffer; the whole texture is copied straight into the
 * segment. */
static int stageTexture(LksServer* server, const LksTexture* texture) {
  const size_t sourceSize = (size_t)texture->width * 4 * (size_t)texture->height;
  if (server->stagingSize < sourceSize) {
    uint8_t* grown = realloc(server->staging, sourceSize);
    if (!grown) return 0;
    server->staging = grown;
    server->stagingSize = sourceSize;
  }
  texture->getBytes(texture->ctx, server->staging, texture->width * 4);
  return 1;
}

/* Under the server's lock, on the thread that executes the command buffer. */
static void copyFrame(LksServer* server, const FrameCopy* copy) {
  const LksTexture* texture = copy->texture;
  const int whole =
      copy->x == 0 && copy->y == 0 && copy->width == texture->width && copy->height == texture->height;
  if (!whole && !stageTexture(server, texture)) return;

  const uint32_t width = (uint32_t)copy->width, height = (uint32_t)copy->height, stride = width * 4;
  const size_t needed = lksSegmentSizeFor(width, height, stride);
  if (needed == 0 || !ensureMapped(server, needed)) return;

  LksSegmentHeader* h = server->header;
  const uint64_t frames = __atomic_load_n(&h->frameNumber, __ATOMIC_RELAXED);
  const int sameLayout = frames > 0 && h->width == width && h->height == height && h->stride == stride;
  /* The sequence moves by read-modify-writes: their acquire half keeps the writes after them from
   * moving ahead, their release half the writes before them from falling behind. A new layout
   * moves the buffers under a reader of the old one, so the sequence stays odd throughout. */
  if (!sameLayout) __atomic_fetch_add(&h->sequence, 1, __ATOMIC_ACQ_REL);
  const uint32_t target = sameLayout ? 1u - (h->latestBuffer & 1u) : 0u;
  uint8_t* buffer = (uint8_t*)h + LKS_HEADER_SIZE + (size_t)target * stride * height;
  /* The segment holds rows bottom-first; a flipped (top-first) source is turned over. */
  if (whole) {
    if (copy->flipped)
      texture->getBytes(texture->ctx, buffer + (size_t)(height - 1) * stride, -(int32_t)stride);
    else
      texture->getBytes(texture->ctx, buffer, (int32_t)stride);
  } else {
    const size_t sourceStride = (size_t)texture->width * 4;
    for (uint32_t row = 0; row < height; ++row) {
      const uint32_t sourceRow =
          copy->flipped ? (uint32_t)copy->y + height - 1 - row : (uint32_t)copy->y + row;
      memcpy(buffer + (size_t)row * stride, server->staging + sourceRow * sourceStride + (size_t)copy->x * 4,
             stride);
    }
  }
  if (sameLayout) __atomic_fetch_add(&h->sequence, 1, __ATOMIC_ACQ_REL);
  __atomic_store_n(&h->width, width, __ATOMIC_RELAXED);
  __atomic_store_n(&h->height, height, __ATOMIC_RELAXED);
  __atomic_store_n(&h->stride, stride, __ATOMIC_RELAXED);
  __atomic_store_n(&h->latestBuffer, target, __ATOMIC_RELAXED);
  __atomic_store_n(&h->frameNumber, frames + 1, __ATOMIC_RELAXED);
  /* Even again: published. The next frame writes the other buffer only after this. */
  __atomic_fetch_add(&h->sequence, 1, __ATOMIC_ACQ_REL);
}

static void runFrameCopy(void* arg, int run) {
  FrameCopy* copy = arg;
  LksServer* server = copy->server;
  if (run) {
    pthread_mutex_lock(&server->lock);
    if (!server->stopped && server->header) copyFrame(server, copy);
    pthread_mutex_unlock(&server->lock);
  }
  unreference(server);
  free(copy);
}

static int toPixels(double value, int* out) {
  if (!(value >= 0 && value <= LKS_MAX_DIMENSION)) return 0; /* NaN fails too */
  *out = (int)(value + 0.5);
  return 1;
}

LKS_EXPORT void SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped(
    void* self, const LksTexture* texture, LksCommandBuffer* commandBuffer, double x, double y, double width,
    double height, int flipped) {
  LksServer* server = asServer(self);
  if (!server || !texture || !texture->getBytes || !commandBuffer || !commandBuffer->addScheduledWork) return;
  if (texture->width < 1 || texture->height < 1 || texture->width > LKS_MAX_DIMENSION ||
      texture->height > LKS_MAX_DIMENSION)
    return;
  FrameCopy region = {server, texture, 0, 0, 0, 0, flipped != 0};
  if (!toPixels(x, &region.x) || !toPixels(y, &region.y) || !toPixels(width, &region.width) ||
      !toPixels(height, &region.height))
    return;
  /* The region is clipped to the texture. */
  if (region.x >= texture->width || region.y >= texture->height) return;
  if (region.width > texture->width - region.x) region.width = texture->width - region.x;
  if (region.height > texture->height - region.y) region.height = texture->height - region.y;
  if (region.width < 1 || region.height < 1) return;

  pthread_mutex_lock(&server->lock);
  const int stopped = server->stopped;
  pthread_mutex_unlock(&server->lock);
  if (stopped) return;
  FrameCopy* copy = malloc(sizeof *copy);
  if (!copy) return;
  *copy = region;
  __atomic_add_fetch(&server->references, 1, __ATOMIC_ACQ_REL);
  commandBuffer->addScheduledWork(commandBuffer->ctx, runFrameCopy, copy);
}

LKS_EXPORT void SyphonMetalServer_stop(void* self) {
  LksServer* server = asServer(self);
  if (!server) return;
  pthread_mutex_lock(&server->lock);
  if (!server->stopped) {
    server->stopped = 1;
    withdraw(server);
    if (server->header) {
      /* Clients still mapped see the server gone. */
      __atomic_fetch_add(&server->header->sequence, 1, __ATOMIC_ACQ_REL);
      __atomic_fetch_or(&server->header->flags, LKS_FLAG_CLOSED, __ATOMIC_RELAXED);
      __atomic_fetch_add(&server->header->sequence, 1, __ATOMIC_ACQ_REL);
    }
    closeSegment(server);
  }
  pthread_mutex_unlock(&server->lock);
}

LKS_EXPORT int SyphonMetalServer_hasClients(void* self) {
  LksServer* server = asServer(self);
  if (!server) return 0;
  int found = 0;
  pthread_mutex_lock(&server->lock);
  if (!server->stopped && server->header)
    for (int i = 0; i < LKS_MAX_CLIENTS && !found; ++i)
      found = lksProcessAlive(__atomic_load_n(&server->header->clientPids[i], __ATOMIC_RELAXED));
  pthread_mutex_unlock(&server->lock);
  return found;
}

LKS_EXPORT void SyphonObject_release(void* object) {
  if (!object) return;
  switch (*(const uint32_t*)object) {
    case lksKindServer:
      lksServerRelease(object);
      break;
    case lksKindClient:
      lksClientRelease(object);
      break;
    default:
      break;
  }
}
