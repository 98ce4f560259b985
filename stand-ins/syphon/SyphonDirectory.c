/* The server directory: the live servers of the user's directory, as descriptions. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "SyphonObjects.h"
#include "outputs/SyphonRuntime.h"

#define LKS_MAX_SERVERS 64

typedef struct LksDirectory {
  uint32_t kind;
  pthread_mutex_t lock;
  LksDescription descriptions[LKS_MAX_SERVERS];
  int32_t count;
} LksDirectory;

static LksDirectory sharedDirectory = {lksKindDirectory, PTHREAD_MUTEX_INITIALIZER, {{0}}, 0};
static const char directoryClassTag[] = "SyphonServerDirectory";

LKS_EXPORT const void* SyphonServerDirectory_class(void) {
  return directoryClassTag;
}

LKS_EXPORT void* SyphonServerDirectory_sharedDirectory(void) {
  return &sharedDirectory;
}

/* An entry whose server died is removed with its socket, so that a crash leaves nothing behind. */
static void removeStale(int directory, const char* fileName, const LksDirectoryEntry* entry) {
  char socketName[64];
  snprintf(socketName, sizeof socketName, "%.36s.sock", entry->uuid);
  unlinkat(directory, fileName, 0);
  unlinkat(directory, socketName, 0);
}

LKS_EXPORT int32_t SyphonServerDirectory_servers(void* object, const void** out, int32_t capacity) {
  LksDirectory* dir = object;
  if (!dir || dir->kind != lksKindDirectory) return 0;
  pthread_mutex_lock(&dir->lock);
  dir->count = 0;
  int fd = lksOpenDirectory(0, NULL);
  DIR* listing = fd >= 0 ? fdopendir(fd) : NULL;
  if (!listing && fd >= 0) close(fd);
  if (listing) {
    struct dirent* item;
    while (dir->count < LKS_MAX_SERVERS && (item = readdir(listing)) != NULL) {
      size_t length = strlen(item->d_name);
      if (length != 36 + 6 || strcmp(item->d_name + 36, ".entry") != 0) continue;
      LksDescription* description = &dir->descriptions[dir->count];
      memset(description, 0, sizeof *description);
      if (!lksReadEntry(dirfd(listing), item->d_name, &description->entry)) continue;
      if (!lksProcessAlive(description->entry.pid)) {
        removeStale(dirfd(listing), item->d_name, &description->entry);
        continue;
      }
      description->kind = lksKindDescription;
      ++dir->count;
    }
    closedir(listing);
  }
  const int32_t count = dir->count;
  for (int32_t i = 0; out && i < count && i < capacity; ++i) out[i] = &dir->descriptions[i];
  pthread_mutex_unlock(&dir->lock);
  return count;
}

LKS_EXPORT const char* SyphonServerDescription_stringForKey(const void* object, const char* key) {
  const LksDescription* description = object;
  if (!description || description->kind != lksKindDescription || !key) return NULL;
  if (strcmp(key, SyphonServerDescriptionNameKey) == 0) return description->entry.serverName;
  if (strcmp(key, SyphonServerDescriptionAppNameKey) == 0) return description->entry.appName;
  if (strcmp(key, SyphonServerDescriptionUUIDKey) == 0) return description->entry.uuid;
  return NULL;
}
