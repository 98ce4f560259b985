/* The server: announces itself in the directory, hands its sealed segment to the clients that
 * connect, and copies each published frame into the segment when the frame's command buffer
 * executes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "SyphonObjects.h"
#include "outputs/SyphonRuntime.h"

static const char serverClassTag[] = "SyphonMetalServer";

/* Why the calling thread's last initialiser gave no server. */
static __thread char initFailure[LKS_REASON_SIZE];

LKS_EXPORT const void* SyphonMetalServer_class(void) {
  return serverClassTag;
}

LKS_EXPORT const char* SyphonMetalServer_initFailureReason(void) {
  return initFailure;
}

LKS_EXPORT void* SyphonMetalServer_alloc(void) {
  LksServer* server = calloc(1, sizeof *server);
  if (!server) return NULL;
  server->kind = lksKindServer;
  server->references = 1;
  server->directory = -1;
  server->mapped.fd = -1;
  server->sharedSegment = -1;
  server->listener = -1;
  server->wake = -1;
  pthread_mutex_init(&server->copyLock, NULL);
  pthread_mutex_init(&server->shareLock, NULL);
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

static void fail(const char* what) {
  char text[128];
  snprintf(initFailure, sizeof initFailure, "%s (%s)", what, strerror_r(errno, text, sizeof text));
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

static void unmapSegment(LksSegment* segment) {
  if (segment->header) munmap(segment->header, segment->size);
  if (segment->fd >= 0) close(segment->fd);
  segment->header = NULL;
  segment->size = 0;
  segment->fd = -1;
}

/* A new segment of `size` bytes with its header filled in, mapped writable and then sealed. */
static int makeSegment(const LksServer* server, size_t size, LksSegment* out) {
  char name[64];
  snprintf(name, sizeof name, "lks-syphon-%.36s", server->uuid);
  LksSegment segment = {memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING), NULL, size};
  if (segment.fd < 0 || ftruncate(segment.fd, (off_t)size) != 0) {
    fail("the frame segment could not be made");
    unmapSegment(&segment);
    return 0;
  }
  void* mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, segment.fd, 0);
  if (mapped == MAP_FAILED) {
    fail("the frame segment could not be mapped");
    unmapSegment(&segment);
    return 0;
  }
  segment.header = mapped;
  /* Writes through this mapping stay possible; nobody can add another writable one, and its size
   * is fixed for good. A kernel without the future-write seal still fixes the size. */
  const int sizeSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (fcntl(segment.fd, F_ADD_SEALS, sizeSeals | F_SEAL_FUTURE_WRITE) != 0 &&
      fcntl(segment.fd, F_ADD_SEALS, sizeSeals) != 0) {
    fail("the frame segment could not be sealed");
    unmapSegment(&segment);
    return 0;
  }
  LksSegmentHeader* h = segment.header;
  h->magic = LKS_SEGMENT_MAGIC;
  h->version = LKS_TRANSPORT_VERSION;
  h->headerSize = LKS_HEADER_SIZE;
  h->serverPid = (int32_t)getpid();
  memcpy(h->uuid, server->uuid, sizeof server->uuid);
  *out = segment;
  return 1;
}

/* Wakes the serving thread; under the share lock, which keeps the eventfd open meanwhile. */
static void wakeServing(LksServer* server) {
  const uint64_t one = 1;
  /* A write that fails finds the counter full: the thread has a wake-up waiting already. */
  if (server->wake >= 0) (void)!write(server->wake, &one, sizeof one);
}

typedef struct Connection {
  int fd;
  uint64_t sent; /* the generation it holds */
} Connection;

static void* serve(void* arg) {
  LksServer* server = arg;
  Connection connections[LKS_MAX_CLIENTS];
  int count = 0;
  while (!__atomic_load_n(&server->stopped, __ATOMIC_ACQUIRE)) {
    struct pollfd watched[2 + LKS_MAX_CLIENTS];
    watched[0] = (struct pollfd){server->wake, POLLIN, 0};
    watched[1] = (struct pollfd){server->listener, POLLIN, 0};
    for (int i = 0; i < count; ++i) watched[2 + i] = (struct pollfd){connections[i].fd, POLLIN, 0};
    if (poll(watched, (nfds_t)(2 + count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    uint64_t wakeUps;
    if (watched[0].revents) (void)!read(server->wake, &wakeUps, sizeof wakeUps);
    /* A client sends nothing: data is dropped, and its end of the connection ends the client. */
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      int gone = 0;
      if (watched[2 + i].revents) {
        char bytes[64];
        const ssize_t n = recv(connections[i].fd, bytes, sizeof bytes, MSG_DONTWAIT);
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (gone) {
        __atomic_sub_fetch(&server->clients, 1, __ATOMIC_ACQ_REL);
        close(connections[i].fd);
      } else {
        connections[kept++] = connections[i];
      }
    }
    count = kept;
    if (watched[1].revents & POLLIN) {
      const int fd = accept4(server->listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0 && count < LKS_MAX_CLIENTS && lksPeerIs(fd, 0)) {
        connections[count++] = (Connection){fd, 0};
        __atomic_add_fetch(&server->clients, 1, __ATOMIC_ACQ_REL);
      } else if (fd >= 0) {
        close(fd);
      }
    }
    /* Each client gets the current segment once. One that cannot take it is let go. */
    pthread_mutex_lock(&server->shareLock);
    const uint64_t generation = server->generation;
    int segment = -1;
    for (int i = 0; i < count && segment < 0; ++i)
      if (connections[i].sent != generation) segment = fcntl(server->sharedSegment, F_DUPFD_CLOEXEC, 0);
    pthread_mutex_unlock(&server->shareLock);
    if (segment < 0) continue;
    kept = 0;
    for (int i = 0; i < count; ++i) {
      if (connections[i].sent == generation || lksSendSegment(connections[i].fd, segment, generation)) {
        connections[i].sent = generation;
        connections[kept++] = connections[i];
      } else {
        __atomic_sub_fetch(&server->clients, 1, __ATOMIC_ACQ_REL);
        close(connections[i].fd);
      }
    }
    count = kept;
    close(segment);
  }
  for (int i = 0; i < count; ++i) close(connections[i].fd);
  __atomic_store_n(&server->clients, 0, __ATOMIC_RELEASE);
  return NULL;
}

static int startServing(LksServer* server) {
  char path[LKS_SOCKET_PATH_SIZE];
  lksSocketPath(path, server->directory, server->uuid);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  server->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->listener < 0 || bind(server->listener, (const struct sockaddr*)&address, sizeof address) != 0 ||
      listen(server->listener, LKS_MAX_CLIENTS) != 0) {
    fail("the server's socket could not be opened");
    return 0;
  }
  server->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake < 0) {
    fail("the server's socket could not be watched");
    return 0;
  }
  if ((errno = pthread_create(&server->serving, NULL, serve, server)) != 0) {
    fail("the server's thread could not be started");
    return 0;
  }
  server->servingStarted = 1;
  return 1;
}

/* Ends the serving thread, which closes every connection, and withdraws the server from the
 * directory. */
static void withdraw(LksServer* server) {
  __atomic_store_n(&server->stopped, 1, __ATOMIC_RELEASE);
  pthread_mutex_lock(&server->shareLock);
  wakeServing(server);
  pthread_mutex_unlock(&server->shareLock);
  if (server->servingStarted) {
    pthread_join(server->serving, NULL);
    server->servingStarted = 0;
  }
  /* A copy running meanwhile may still wake the thread that is gone. */
  pthread_mutex_lock(&server->shareLock);
  if (server->wake >= 0) close(server->wake);
  server->wake = -1;
  pthread_mutex_unlock(&server->shareLock);
  if (server->listener >= 0) close(server->listener);
  server->listener = -1;
  if (server->directory < 0) return;
  char name[64];
  snprintf(name, sizeof name, "%.36s.entry", server->uuid);
  unlinkat(server->directory, name, 0);
  snprintf(name, sizeof name, "%.36s.sock", server->uuid);
  unlinkat(server->directory, name, 0);
  close(server->directory);
  server->directory = -1;
}

LKS_EXPORT void* SyphonMetalServer_initWithName_device_options(void* self, const char* name, void* device,
                                                               const void* options) {
  (void)device;
  (void)options;
  initFailure[0] = '\0';
  LksServer* server = asServer(self);
  if (!server) {
    snprintf(initFailure, sizeof initFailure, "not a server object");
    return NULL;
  }
  copyName(server->serverName, name);
  copyName(server->appName, program_invocation_short_name);
  if (!lksMakeUuid(server->uuid)) {
    fail("no random identifier could be made");
    goto failed;
  }
  server->directory = lksOpenDirectory(1, initFailure);
  if (server->directory < 0) goto failed;
  if (!makeSegment(server, LKS_HEADER_SIZE, &server->mapped)) goto failed;
  server->sharedSegment = server->mapped.fd;
  server->generation = 1;
  if (!startServing(server)) goto failed;
  if (!writeEntry(server)) {
    fail("the server's directory entry could not be written");
    goto failed;
  }
  return server;

failed:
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
  withdraw(server);
  unmapSegment(&server->mapped); /* sharedSegment is the same descriptor */
  pthread_mutex_destroy(&server->copyLock);
  pthread_mutex_destroy(&server->shareLock);
  free(server->staging);
  server->kind = 0;
  free(server);
}

void lksServerRelease(LksServer* server) {
  unreference(server);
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

/* Hands a segment that holds the latest frame to the clients in place of the current one. */
static void replaceSegment(LksServer* server, LksSegment* replacement) {
  pthread_mutex_lock(&server->shareLock);
  server->sharedSegment = replacement->fd;
  ++server->generation;
  wakeServing(server);
  pthread_mutex_unlock(&server->shareLock);
  LksSegmentHeader* old = server->mapped.header;
  __atomic_store_n(&old->sequence, ++server->sequence, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  __atomic_store_n(&old->flags, LKS_FLAG_REPLACED, __ATOMIC_RELAXED);
  __atomic_store_n(&old->sequence, ++server->sequence, __ATOMIC_RELEASE);
  unmapSegment(&server->mapped);
  server->mapped = *replacement;
}

/* Under the copy lock, on the thread that executes the command buffer. The frame's fields and the
 * sequence are this server's own; the segment is only ever written. */
static void copyFrame(LksServer* server, const FrameCopy* copy) {
  const LksTexture* texture = copy->texture;
  const int whole =
      copy->x == 0 && copy->y == 0 && copy->width == texture->width && copy->height == texture->height;
  if (!whole && !stageTexture(server, texture)) return;

  const uint32_t width = (uint32_t)copy->width, height = (uint32_t)copy->height, stride = width * 4;
  const size_t needed = lksSegmentSizeFor(width, height, stride);
  if (needed == 0) return;
  const int sameLayout = server->frames > 0 && server->width == width && server->height == height &&
                         server->stride == stride && server->mapped.size == needed;
  LksSegment fresh = {-1, NULL, 0};
  if (!sameLayout && !makeSegment(server, needed, &fresh)) return;
  LksSegmentHeader* h = sameLayout ? server->mapped.header : fresh.header;
  const uint32_t target = sameLayout ? 1u - server->latestBuffer : 0u;
  uint8_t* buffer = (uint8_t*)h + LKS_HEADER_SIZE + (size_t)target * stride * height;

  /* Odd while the frame fields change: the fence keeps the writes below after the odd value. */
  __atomic_store_n(&h->sequence, ++server->sequence, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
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
  server->width = width;
  server->height = height;
  server->stride = stride;
  server->latestBuffer = target;
  ++server->frames;
  __atomic_store_n(&h->width, width, __ATOMIC_RELAXED);
  __atomic_store_n(&h->height, height, __ATOMIC_RELAXED);
  __atomic_store_n(&h->stride, stride, __ATOMIC_RELAXED);
  __atomic_store_n(&h->latestBuffer, target, __ATOMIC_RELAXED);
  __atomic_store_n(&h->frameNumber, server->frames, __ATOMIC_RELAXED);
  /* Even again: published. */
  __atomic_store_n(&h->sequence, ++server->sequence, __ATOMIC_RELEASE);
  if (!sameLayout) replaceSegment(server, &fresh);
}

static void runFrameCopy(void* arg, int run) {
  FrameCopy* copy = arg;
  LksServer* server = copy->server;
  if (run && !__atomic_load_n(&server->stopped, __ATOMIC_ACQUIRE)) {
    pthread_mutex_lock(&server->copyLock);
    copyFrame(server, copy);
    pthread_mutex_unlock(&server->copyLock);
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

  if (__atomic_load_n(&server->stopped, __ATOMIC_ACQUIRE)) return;
  FrameCopy* copy = malloc(sizeof *copy);
  if (!copy) return;
  *copy = region;
  __atomic_add_fetch(&server->references, 1, __ATOMIC_ACQ_REL);
  commandBuffer->addScheduledWork(commandBuffer->ctx, runFrameCopy, copy);
}

/* Clients see the server gone when their connection ends; a copy already running finishes into
 * the segment, which lives until the last frame's hold on the server is let go. */
LKS_EXPORT void SyphonMetalServer_stop(void* self) {
  LksServer* server = asServer(self);
  if (server) withdraw(server);
}

LKS_EXPORT int SyphonMetalServer_hasClients(void* self) {
  LksServer* server = asServer(self);
  return server && !__atomic_load_n(&server->stopped, __ATOMIC_ACQUIRE) &&
         __atomic_load_n(&server->clients, __ATOMIC_ACQUIRE) > 0;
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
