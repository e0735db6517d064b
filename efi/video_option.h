// The "video=efifb:..." request: which graphics mode the stub should choose.
#pragma once

#include <stdint.h>

constexpr uint32_t VIDEO_KEEP_CURRENT = 0;
constexpr uint32_t VIDEO_BY_MODE = 1;
constexpr uint32_t VIDEO_BY_RESOLUTION = 2;
constexpr uint32_t VIDEO_AUTO = 3;
constexpr uint32_t VIDEO_LIST = 4;

constexpr int32_t VIDEO_PIXEL_FORMAT_ANY = -1;

struct video_request_record {
  uint32_t kind;
  union {
    uint32_t mode;   // VIDEO_BY_MODE
    uint32_t width;  // VIDEO_BY_RESOLUTION
  };
  uint32_t height;
  int32_t pixel_format;  // 0 RGB, 1 BGR (UEFI pixel formats), -1 any
  uint8_t depth;         // bits per pixel, 0 any
};
static_assert(sizeof(video_request_record) == 20, "video_request layout");

// Written only by parse_video_option; all zero (VIDEO_KEEP_CURRENT) at load.
extern video_request_record video_request;

// True when text begins with prefix (byte-exact).
bool has_prefix(const char* text, const char* prefix);
// Parses the comma-separated items after "efifb:" into video_request; a
// malformed item is skipped silently.
void parse_video_option(const char* text);
