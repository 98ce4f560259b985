/* A stand-in NDI runtime for tests: it implements the sending and finding functions Larkspire
 * calls, checks what it is given and records it. Variants, by compile definition:
 *   NDI_STANDIN_REFUSE          NDIlib_initialize answers false
 *   NDI_STANDIN_NO_SENDER       NDIlib_send_create gives no sender
 *   NDI_STANDIN_MISSING_DESTROY NDIlib_send_destroy is not exported
 *   NDI_STANDIN_NO_FINDER       NDIlib_find_create_v2 gives no finder
 * Sources are the senders of this process, named "<HOST NAME> (<name>)" as NDI names them; all
 * of them run on this machine, so a finder made without show_local_sources lists none.
 * With $NDI_STANDIN_SETTINGS_LOG set, each send_create and find_create_v2 call appends its
 * settings to that file as one line, so that a test can check what another process asked for. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "NDIStandIn.h"

#define EXPORT __attribute__((visibility("default")))
#define NAME_SIZE 320

typedef struct Sender {
  char fullName[NAME_SIZE];
  int alive;
  int sending;
  struct Sender* next;
} Sender;

typedef struct Finder {
  int showLocalSources;
  uint64_t seenGeneration;
  NDIlib_source_t* sources;
  char (*names)[NAME_SIZE];
  uint32_t count;
} Finder;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Destroyed senders stay listed (not alive), so that a send with one is seen as a fault. */
static Sender* senders;
static uint64_t generation;
static int64_t counters[ndiStandInFaults + 1];
static int sendDelayMs;
static int connections = -1; /* -1: from the environment */
static NDIlib_video_frame_v2_t lastFrame;
static uint8_t* lastBytes;
static size_t lastSize;

static void count(NdiStandInCounter counter) {
  ++counters[counter];
}

EXPORT void ndi_standin_reset(void) {
  pthread_mutex_lock(&lock);
  while (senders) {
    Sender* next = senders->next;
    free(senders);
    senders = next;
  }
  ++generation;
  memset(counters, 0, sizeof counters);
  sendDelayMs = 0;
  connections = -1;
  memset(&lastFrame, 0, sizeof lastFrame);
  free(lastBytes);
  lastBytes = NULL;
  lastSize = 0;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* The library may be closed and opened again within one process: nothing is left behind. */
__attribute__((destructor)) static void unload(void) {
  ndi_standin_reset();
}

EXPORT void ndi_standin_set_send_delay_ms(int milliseconds) {
  pthread_mutex_lock(&lock);
  sendDelayMs = milliseconds;
  pthread_mutex_unlock(&lock);
}

EXPORT void ndi_standin_set_connections(int value) {
  pthread_mutex_lock(&lock);
  connections = value;
  pthread_mutex_unlock(&lock);
}

EXPORT int64_t ndi_standin_count(NdiStandInCounter counter) {
  if ((int)counter < 0 || counter > ndiStandInFaults) return -1;
  pthread_mutex_lock(&lock);
  int64_t value = counters[counter];
  pthread_mutex_unlock(&lock);
  return value;
}

EXPORT size_t ndi_standin_last_frame(NDIlib_video_frame_v2_t* frame, uint8_t* bytes, size_t capacity) {
  pthread_mutex_lock(&lock);
  if (frame) {
    *frame = lastFrame;
    frame->p_data = NULL;
  }
  if (bytes && lastBytes) memcpy(bytes, lastBytes, capacity < lastSize ? capacity : lastSize);
  size_t size = lastSize;
  pthread_mutex_unlock(&lock);
  return size;
}

EXPORT bool NDIlib_initialize(void) {
  pthread_mutex_lock(&lock);
  count(ndiStandInInitializations);
  pthread_mutex_unlock(&lock);
#ifdef NDI_STANDIN_REFUSE
  return false;
#else
  return true;
#endif
}

/* A setting as the log shows it: "NULL", or the text quoted (cut at 200 bytes). */
static void describe(char* out, size_t size, const char* text) {
  if (text)
    snprintf(out, size, "\"%.200s\"", text);
  else
    snprintf(out, size, "NULL");
}

static void logSettings(const char* line) {
  const char* path = getenv("NDI_STANDIN_SETTINGS_LOG");
  if (!path || !path[0]) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, line, strlen(line)); /* one write: lines of two processes never mix */
  (void)written;
  close(fd);
}

static void logSendSettings(const NDIlib_send_create_t* settings) {
  char line[640], name[216], groups[216];
  if (!settings) {
    logSettings("send_create NULL\n");
    return;
  }
  describe(name, sizeof name, settings->p_ndi_name);
  describe(groups, sizeof groups, settings->p_groups);
  snprintf(line, sizeof line, "send_create p_ndi_name=%s p_groups=%s clock_video=%s clock_audio=%s\n", name,
           groups, settings->clock_video ? "true" : "false", settings->clock_audio ? "true" : "false");
  logSettings(line);
}

static void logFindSettings(const NDIlib_find_create_t* settings) {
  char line[640], groups[216], ips[216];
  if (!settings) {
    logSettings("find_create_v2 NULL\n");
    return;
  }
  describe(groups, sizeof groups, settings->p_groups);
  describe(ips, sizeof ips, settings->p_extra_ips);
  snprintf(line, sizeof line, "find_create_v2 show_local_sources=%s p_groups=%s p_extra_ips=%s\n",
           settings->show_local_sources ? "true" : "false", groups, ips);
  logSettings(line);
}

#ifndef NDI_STANDIN_NO_SENDER
static void hostName(char* out, size_t size) {
  if (gethostname(out, size) != 0) snprintf(out, size, "localhost");
  out[size - 1] = '\0';
  for (char* c = out; *c; ++c) *c = (char)toupper((unsigned char)*c);
}
#endif

EXPORT NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* settings) {
  pthread_mutex_lock(&lock);
  count(ndiStandInCreateCalls);
  pthread_mutex_unlock(&lock);
  logSendSettings(settings);
#ifdef NDI_STANDIN_NO_SENDER
  return NULL;
#else
  Sender* sender = calloc(1, sizeof *sender);
  if (!sender) return NULL;
  char host[128];
  hostName(host, sizeof host);
  const char* name = settings && settings->p_ndi_name ? settings->p_ndi_name : "Sender";
  snprintf(sender->fullName, sizeof sender->fullName, "%s (%.160s)", host, name);
  sender->alive = 1;
  pthread_mutex_lock(&lock);
  sender->next = senders;
  senders = sender;
  ++generation;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  return sender;
#endif
}

/* Under the lock: whether the pointer is a sender of ours that was not destroyed. */
static Sender* liveSender(NDIlib_send_instance_t instance) {
  for (Sender* s = senders; s; s = s->next)
    if (s == instance) return s->alive ? s : NULL;
  return NULL;
}

static void sleepMs(int milliseconds) {
  struct timespec t = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int validFrame(const NDIlib_video_frame_v2_t* frame) {
  return frame && frame->p_data && frame->xres > 0 && frame->yres > 0 &&
         frame->FourCC == NDIlib_FourCC_type_BGRA && frame->line_stride_in_bytes >= frame->xres * 4;
}

EXPORT void NDIlib_send_send_video_v2(NDIlib_send_instance_t instance, const NDIlib_video_frame_v2_t* frame) {
  pthread_mutex_lock(&lock);
  Sender* sender = liveSender(instance);
  count(ndiStandInSendsStarted);
  if (!sender || !validFrame(frame)) {
    count(ndiStandInFaults);
    pthread_mutex_unlock(&lock);
    return;
  }
  sender->sending = 1;
  const int delay = sendDelayMs;
  pthread_mutex_unlock(&lock);

  if (delay > 0) sleepMs(delay);
  /* The caller may reuse the data once the call returns, so it is copied now. */
  const size_t size = (size_t)frame->line_stride_in_bytes * (size_t)frame->yres;
  uint8_t* copy = malloc(size);
  if (copy) memcpy(copy, frame->p_data, size);

  pthread_mutex_lock(&lock);
  sender->sending = 0;
  if (copy) {
    free(lastBytes);
    lastBytes = copy;
    lastSize = size;
    lastFrame = *frame;
    count(ndiStandInFramesReceived);
  }
  pthread_mutex_unlock(&lock);
}

EXPORT int NDIlib_send_get_no_connections(NDIlib_send_instance_t instance, uint32_t timeout_in_ms) {
  (void)timeout_in_ms;
  pthread_mutex_lock(&lock);
  int value = liveSender(instance) ? connections : 0;
  pthread_mutex_unlock(&lock);
  if (value < 0) {
    const char* configured = getenv("NDI_STANDIN_CONNECTIONS");
    value = configured ? atoi(configured) : 0;
  }
  return value;
}

#ifndef NDI_STANDIN_MISSING_DESTROY
EXPORT void NDIlib_send_destroy(NDIlib_send_instance_t instance) {
  pthread_mutex_lock(&lock);
  Sender* sender = liveSender(instance);
  if (!sender || sender->sending) count(ndiStandInFaults);
  if (sender) {
    sender->alive = 0;
    ++generation;
    count(ndiStandInSendersDestroyed);
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&lock);
}
#endif

EXPORT NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* settings) {
  logFindSettings(settings);
#ifdef NDI_STANDIN_NO_FINDER
  return NULL;
#else
  Finder* finder = calloc(1, sizeof *finder);
  if (!finder) return NULL;
  /* NULL settings are the defaults, which show local sources. */
  finder->showLocalSources = !settings || settings->show_local_sources;
  pthread_mutex_lock(&lock);
  finder->seenGeneration = generation - 1; /* the first wait sees the current list at once */
  pthread_mutex_unlock(&lock);
  return finder;
#endif
}

EXPORT bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t instance, uint32_t timeout_in_ms) {
  Finder* finder = instance;
  if (!finder) return false;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout_in_ms / 1000;
  until.tv_nsec += (long)(timeout_in_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&lock);
  int waited = 0;
  while (finder->seenGeneration == generation && waited == 0)
    waited = pthread_cond_timedwait(&changed, &lock, &until);
  const bool changedSince = finder->seenGeneration != generation;
  pthread_mutex_unlock(&lock);
  return changedSince;
}

EXPORT const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t instance,
                                                              uint32_t* p_no_sources) {
  Finder* finder = instance;
  if (p_no_sources) *p_no_sources = 0;
  if (!finder) return NULL;
  free(finder->sources);
  free(finder->names);
  finder->sources = NULL;
  finder->names = NULL;
  finder->count = 0;
  pthread_mutex_lock(&lock);
  uint32_t live = 0;
  if (finder->showLocalSources)
    for (Sender* s = senders; s; s = s->next) live += s->alive ? 1u : 0u;
  if (live > 0) {
    finder->sources = calloc(live, sizeof *finder->sources);
    finder->names = calloc(live, sizeof *finder->names);
  }
  if (finder->sources && finder->names)
    for (Sender* s = senders; s; s = s->next) {
      if (!s->alive) continue;
      memcpy(finder->names[finder->count], s->fullName, NAME_SIZE);
      finder->sources[finder->count].p_ndi_name = finder->names[finder->count];
      finder->sources[finder->count].p_url_address = "127.0.0.1:5961";
      ++finder->count;
    }
  finder->seenGeneration = generation;
  pthread_mutex_unlock(&lock);
  if (p_no_sources) *p_no_sources = finder->count;
  return finder->sources;
}

EXPORT void NDIlib_find_destroy(NDIlib_find_instance_t instance) {
  Finder* finder = instance;
  if (!finder) return;
  free(finder->sources);
  free(finder->names);
  free(finder);
}
