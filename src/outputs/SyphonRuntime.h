/* The frame-sharing framework's C interface as Larkspire calls it: Syphon's classes, selectors
 * and keys mapped to C functions by the loader's naming rule (platform/Loader.h), plus the views
 * of a texture, a command buffer and an image that host and framework pass each other. Plain C:
 * the project's stand-in framework (stand-ins/syphon) implements exactly these functions.
 *
 * Objects (servers, clients) come from "alloc" and an initialiser, which returns the object or
 * NULL after freeing it, and are freed with SyphonObject_release. Everything but a published
 * frame's copy runs on the caller's thread. */
#ifndef LARKSPIRE_SYPHON_RUNTIME_H
#define LARKSPIRE_SYPHON_RUNTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A texture as the host shows it: getBytes copies the whole picture, B,G,R,A bytes, row y of
 * the picture (rows top-first) at destination + y * bytesPerRow. A negative bytesPerRow lays the
 * rows out upwards from destination, so the buffer holds them bottom-first. Valid only inside work
 * scheduled on the frame's command buffer. */
typedef struct LksTexture {
  int32_t width;
  int32_t height;
  void* ctx;
  void (*getBytes)(void* ctx, void* destination, int32_t bytesPerRow);
} LksTexture;

/* The framework registers work only while its publish call runs. The host calls `work` exactly
 * once: with run = 1 when the command buffer executes (after the work encoded before it), or with
 * run = 0 when the buffer is dropped without executing. */
typedef void (*LksScheduledWork)(void* arg, int run);
typedef struct LksCommandBuffer {
  void* ctx;
  void (*addScheduledWork)(void* ctx, LksScheduledWork work, void* arg);
} LksCommandBuffer;

/* A received frame: B,G,R,A bytes, rows top-first. frameNumber counts the server's frames from 1. */
typedef struct LksImage {
  int32_t width;
  int32_t height;
  int32_t bytesPerRow;
  uint32_t format; /* 'BGRA', first letter lowest */
  uint64_t frameNumber;
  uint8_t* bytes;
  void (*release)(struct LksImage* image);
} LksImage;

#define LKS_IMAGE_FORMAT_BGRA 0x41524742u

/* Class "SyphonMetalServer". */
const void* SyphonMetalServer_class(void);
void* SyphonMetalServer_alloc(void);
void* SyphonMetalServer_initWithName_device_options(void* self, const char* name, void* device,
                                                    const void* options);
/* Copies the region (pixels, top-left origin) of the texture for clients when the command buffer
 * executes. flipped = 1: the texture's rows are top-first. */
void SyphonMetalServer_publishFrameTexture_onCommandBuffer_imageRegion_flipped(
    void* self, const LksTexture* texture, LksCommandBuffer* commandBuffer, double x, double y, double width,
    double height, int flipped);
void SyphonMetalServer_stop(void* self);
/* Key "hasClients": 1 or 0. */
int SyphonMetalServer_hasClients(void* self);
/* Why the calling thread's last initWithName:device:options: gave no server, in words naming what
 * could not be used and why; "" after one that gave a server. Syphon's initialiser reports no
 * error, so a framework may lack this entry. */
const char* SyphonMetalServer_initFailureReason(void);

/* Class "SyphonServerDirectory". */
const void* SyphonServerDirectory_class(void);
void* SyphonServerDirectory_sharedDirectory(void);
/* Key "servers": writes up to `capacity` descriptions and returns how many there are. The
 * descriptions stay valid until the next call on the directory. */
int32_t SyphonServerDirectory_servers(void* directory, const void** descriptions, int32_t capacity);
/* A description's value for a key, or NULL. */
const char* SyphonServerDescription_stringForKey(const void* description, const char* key);

#define SyphonServerDescriptionNameKey "SyphonServerDescriptionNameKey"
#define SyphonServerDescriptionAppNameKey "SyphonServerDescriptionAppNameKey"
#define SyphonServerDescriptionUUIDKey "SyphonServerDescriptionUUIDKey"

/* Class "SyphonMetalClient". */
const void* SyphonMetalClient_class(void);
void* SyphonMetalClient_alloc(void);
void* SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler(
    void* self, const void* description, void* device, const void* options, void* newFrameHandler);
/* The latest frame, or NULL before the first (or once the server stopped). The caller releases it. */
LksImage* SyphonMetalClient_newFrameImage(void* self);
void SyphonMetalClient_stop(void* self);

void SyphonObject_release(void* object);

#ifdef __cplusplus
}
#endif

#endif
