/* The test-only functions of the NDI stand-in runtime, looked up with dlsym in the library the
 * NDI publisher opened. Counters cover the library's lifetime since the last reset. */
#ifndef LARKSPIRE_NDI_STAND_IN_H
#define LARKSPIRE_NDI_STAND_IN_H

#include <stddef.h>
#include <stdint.h>

#include "outputs/NDIRuntime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NdiStandInCounter {
  ndiStandInInitializations,
  ndiStandInCreateCalls,
  ndiStandInSendersDestroyed,
  ndiStandInSendsStarted,
  ndiStandInFramesReceived,
  /* Frames that break the rules (bad fields, a destroyed sender) and senders destroyed while
   * one of their frames was being sent. */
  ndiStandInFaults
} NdiStandInCounter;

void ndi_standin_reset(void);
/* How long each send takes. */
void ndi_standin_set_send_delay_ms(int milliseconds);
/* What NDIlib_send_get_no_connections answers; the default comes from $NDI_STANDIN_CONNECTIONS. */
void ndi_standin_set_connections(int connections);
int64_t ndi_standin_count(NdiStandInCounter counter);
/* The last frame received: its fields (p_data cleared) and up to `capacity` of its bytes.
 * Returns the size of its pixel data, 0 before any frame. */
size_t ndi_standin_last_frame(NDIlib_video_frame_v2_t* frame, uint8_t* bytes, size_t capacity);

typedef void (*NdiStandInResetFn)(void);
typedef void (*NdiStandInSetIntFn)(int);
typedef int64_t (*NdiStandInCountFn)(NdiStandInCounter);
typedef size_t (*NdiStandInLastFrameFn)(NDIlib_video_frame_v2_t*, uint8_t*, size_t);

#ifdef __cplusplus
}
#endif

#endif
