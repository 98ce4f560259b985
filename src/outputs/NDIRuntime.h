/* The parts of the NDI runtime's C interface that Larkspire calls, declared here from the NDI
 * SDK's published documentation (sending, finding, frame types). The runtime is opened at run
 * time and never linked, so these declarations must match its ABI exactly: the asserts below pin
 * the sizes and offsets of the structures on LP64 Linux. Plain C, so that the test stand-in
 * runtime implements the same declarations. */
#ifndef LARKSPIRE_NDI_RUNTIME_H
#define LARKSPIRE_NDI_RUNTIME_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* NDIlib_send_instance_t;
typedef void* NDIlib_find_instance_t;

/* Four-character codes are packed first letter lowest. */
#define NDI_FOURCC(a, b, c, d)                                                               \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))
enum { NDIlib_FourCC_type_BGRA = NDI_FOURCC('B', 'G', 'R', 'A') };

enum {
  NDIlib_frame_format_type_interleaved = 0,
  NDIlib_frame_format_type_progressive = 1,
  NDIlib_frame_format_type_field_0 = 2,
  NDIlib_frame_format_type_field_1 = 3
};

/* The timecode that asks the runtime to make timecodes itself. */
#define NDIlib_send_timecode_synthesize INT64_MAX

typedef struct NDIlib_send_create_t {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
} NDIlib_send_create_t;

typedef struct NDIlib_video_frame_v2_t {
  int32_t xres;
  int32_t yres;
  uint32_t FourCC;
  int32_t frame_rate_N;
  int32_t frame_rate_D;
  float picture_aspect_ratio;
  int32_t frame_format_type;
  int64_t timecode;
  uint8_t* p_data;
  union {
    int32_t line_stride_in_bytes;
    int32_t data_size_in_bytes;
  };
  const char* p_metadata;
  int64_t timestamp;
} NDIlib_video_frame_v2_t;

typedef struct NDIlib_find_create_t {
  bool show_local_sources;
  const char* p_groups;
  const char* p_extra_ips;
} NDIlib_find_create_t;

typedef struct NDIlib_source_t {
  const char* p_ndi_name;
  union {
    const char* p_url_address;
    const char* p_ip_address;
  };
} NDIlib_source_t;

bool NDIlib_initialize(void);
NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings);
void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data);
int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms);
void NDIlib_send_destroy(NDIlib_send_instance_t p_instance);
NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings);
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);
/* The array stays valid until the next call on the finder or its destruction. */
const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                       uint32_t* p_no_sources);
void NDIlib_find_destroy(NDIlib_find_instance_t p_instance);

#ifdef __cplusplus
}
#define NDI_RUNTIME_ASSERT static_assert
#else
#define NDI_RUNTIME_ASSERT _Static_assert
#endif

NDI_RUNTIME_ASSERT(sizeof(void*) == 8, "the layouts below are those of LP64");
NDI_RUNTIME_ASSERT(sizeof(NDIlib_send_create_t) == 24, "NDIlib_send_create_t size");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_send_create_t, p_groups) == 8, "p_groups");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_send_create_t, clock_video) == 16, "clock_video");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_send_create_t, clock_audio) == 17, "clock_audio");
NDI_RUNTIME_ASSERT(sizeof(NDIlib_video_frame_v2_t) == 72, "NDIlib_video_frame_v2_t size");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, FourCC) == 8, "FourCC");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, frame_rate_N) == 12, "frame_rate_N");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, frame_rate_D) == 16, "frame_rate_D");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, picture_aspect_ratio) == 20, "picture_aspect_ratio");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, frame_format_type) == 24, "frame_format_type");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, timecode) == 32, "timecode");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, p_data) == 40, "p_data");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48, "line_stride_in_bytes");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, p_metadata) == 56, "p_metadata");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_video_frame_v2_t, timestamp) == 64, "timestamp");
NDI_RUNTIME_ASSERT(sizeof(NDIlib_find_create_t) == 24, "NDIlib_find_create_t size");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_find_create_t, p_groups) == 8, "find p_groups");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_find_create_t, p_extra_ips) == 16, "p_extra_ips");
NDI_RUNTIME_ASSERT(sizeof(NDIlib_source_t) == 16, "NDIlib_source_t size");
NDI_RUNTIME_ASSERT(offsetof(NDIlib_source_t, p_url_address) == 8, "p_url_address");
NDI_RUNTIME_ASSERT(NDIlib_FourCC_type_BGRA == 0x41524742u, "BGRA code");

#undef NDI_RUNTIME_ASSERT

#endif
