/* The client: connects to a server's socket, maps the sealed segment it is handed read-only after
 * checking it, and copies out the latest complete frame on request. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "SyphonObjects.h"
#include "outputs/SyphonRuntime.h"

static const char clientClassTag[] = "SyphonMetalClient";

/* How long a client waits for a server to hand over or replace its segment, and to see its
 * connection closed at stop. A server that takes longer is not answering. */
#define LKS_ANSWER_MS 2000

LKS_EXPORT const void* SyphonMetalClient_class(void) {
  return clientClassTag;
}

LKS_EXPORT void* SyphonMetalClient_alloc(void) {
  LksClient* client = calloc(1, sizeof *client);
  if (!client) return NULL;
  client->kind = lksKindClient;
  client->connection = -1;
  return client;
}

static LksClient* asClient(void* object) {
  LksClient* client = object;
  return client && client->kind == lksKindClient ? client : NULL;
}

static void unmap(LksClient* client) {
  if (client->header) munmap((void*)client->header, client->mappedSize);
  client->header = NULL;
  client->mappedSize = 0;
}

static int waitForMessage(int connection, int milliseconds) {
  struct pollfd watched = {connection, POLLIN, 0};
  int n;
  while ((n = poll(&watched, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* Shuts its side down and waits (a bounded while) until the server closed the connection, so
 * that the server no longer counts this client when stop returns. */
static void disconnect(LksClient* client) {
  if (client->connection >= 0) {
    shutdown(client->connection, SHUT_WR);
    const double deadline = nowMs() + LKS_ANSWER_MS;
    for (double left = LKS_ANSWER_MS; left > 0 && waitForMessage(client->connection, (int)left + 1);
         left = deadline - nowMs()) {
      int segment = -1;
      uint64_t generation = 0;
      const int got = lksReceiveSegment(client->connection, &segment, &generation);
      if (got < 0) break;
      if (got > 0) close(segment);
    }
    close(client->connection);
  }
  client->connection = -1;
  unmap(client);
}

void lksClientRelease(LksClient* client) {
  disconnect(client);
  client->kind = 0;
  free(client);
}

/* Maps a segment the server handed over, in place of the current one; takes the descriptor. */
static int adopt(LksClient* client, int segment, uint64_t generation) {
  size_t size = 0;
  void* mapped = MAP_FAILED;
  if (lksCheckSegment(segment, &size)) mapped = mmap(NULL, size, PROT_READ, MAP_SHARED, segment, 0);
  close(segment);
  if (mapped == MAP_FAILED) return 0;
  const LksSegmentHeader* h = mapped;
  if (h->magic != LKS_SEGMENT_MAGIC || h->version != LKS_TRANSPORT_VERSION ||
      h->headerSize != LKS_HEADER_SIZE || memcmp(h->uuid, client->uuid, 37) != 0) {
    munmap(mapped, size);
    return 0;
  }
  unmap(client);
  client->header = h;
  client->mappedSize = size;
  client->generation = generation;
  return 1;
}

/* Takes what the server sent since: the newest segment, or the end of the connection. 0 when the
 * connection ended or the server sent something unusable. */
static int takeMessages(LksClient* client) {
  for (;;) {
    int segment = -1;
    uint64_t generation = 0;
    const int got = lksReceiveSegment(client->connection, &segment, &generation);
    if (got == 0) return 1;
    if (got < 0) return 0;
    if (generation <= client->generation) {
      close(segment);
      continue;
    }
    if (!adopt(client, segment, generation)) return 0;
  }
}

/* Connects to the server of the entry and maps the segment it hands over. */
static int connectTo(LksClient* client, const LksDirectoryEntry* entry) {
  memcpy(client->uuid, entry->uuid, sizeof client->uuid);
  const int directory = lksOpenDirectory(0, NULL);
  if (directory < 0) return 0;
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  lksSocketPath(address.sun_path, directory, client->uuid);
  client->connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int connected = client->connection >= 0 &&
                        connect(client->connection, (const struct sockaddr*)&address, sizeof address) == 0;
  close(directory);
  /* The listening process must be the one that wrote the entry. */
  if (!connected || !lksPeerIs(client->connection, entry->pid)) return 0;
  int segment = -1;
  uint64_t generation = 0;
  return waitForMessage(client->connection, LKS_ANSWER_MS) &&
         lksReceiveSegment(client->connection, &segment, &generation) == 1 && generation > 0 &&
         adopt(client, segment, generation);
}

LKS_EXPORT void* SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler(
    void* self, const void* object, void* device, const void* options, void* handler) {
  (void)device;
  (void)options;
  (void)handler;
  LksClient* client = asClient(self);
  if (!client) return NULL;
  const LksDescription* description = object;
  if (!description || description->kind != lksKindDescription || !lksIsUuid(description->entry.uuid) ||
      !connectTo(client, &description->entry)) {
    lksClientRelease(client);
    return NULL;
  }
  return client;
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
  if (!client || client->connection < 0) return NULL;
  if (!takeMessages(client)) {
    disconnect(client);
    return NULL;
  }
  LksImage* image = NULL;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const LksSegmentHeader* h = client->header;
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
    if (flags & LKS_FLAG_REPLACED) {
      /* The frame moved to a new segment, which is on its way over the connection. */
      if (!waitForMessage(client->connection, LKS_ANSWER_MS)) break;
      if (!takeMessages(client)) {
        disconnect(client);
        break;
      }
      if (client->header == h) break;
      continue;
    }
    if (frameNumber == 0) break;
    const size_t needed = lksSegmentSizeFor(width, height, stride);
    /* The mapping's size is sealed: a layout that fits it now fits it for good. */
    if (needed == 0 || needed > client->mappedSize || latest > 1) break;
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
    /* The copy stays ahead of the second look at the sequence. */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&h->sequence, __ATOMIC_RELAXED) == before) return image;
  }
  releaseImage(image);
  return NULL;
}

LKS_EXPORT void SyphonMetalClient_stop(void* self) {
  LksClient* client = asClient(self);
  if (client) disconnect(client);
}
