/*
 * Turns a comma-separated option string into the shared video_request record. parse_video_option
 * offers each item to the item parsers in turn, and the first that accepts it fills the record and
 * says where the next item starts. Parsers write only after the whole item has matched, so a
 * rejected item leaves the record as it was. With several valid items the last one decides kind,
 * while fields it does not set keep earlier values.
 */
#include "efi/video_option.h"

#include "efi/string_routines.h"

#include "efi/text.h"
#include "efi/uefi/types.h"

video_request_record video_request EFI_STUB_DATA = {};

bool has_prefix(const char* text, const char* prefix) {
  return text_compare_bounded(text, prefix, static_cast<uint32_t>(strlen(prefix))) == 0;
}

namespace {

// An item ends at the end of the text or at a ',', which is consumed.
bool item_ends_at(const char* cursor, const char** next) {
  if (*cursor == 0) {
    *next = cursor;
    return true;
  }
  if (*cursor == ',') {
    *next = cursor + 1;
    return true;
  }
  return false;
}

bool parse_mode_item(const char* item, const char** next) {
  if (!has_prefix(item, "mode=")) {
    return false;
  }
  const char* end;
  uint64_t mode = text_parse_u64(item + 5, &end, 0);
  if (!item_ends_at(end, next)) {
    return false;
  }
  video_request.kind = VIDEO_BY_MODE;
  video_request.mode = static_cast<uint32_t>(mode);
  return true;
}

// width "x" height, optionally "-rgb", "-bgr" or "-" depth.
bool parse_resolution_item(const char* item, const char** next) {
  if (!is_digit_char(item[0])) {
    return false;
  }
  const char* cursor;
  uint64_t width = text_parse_u64(item, &cursor, 10);
  // The digit check turns away an item with no height, such as "1024x".
  if (cursor[0] != 'x' || !is_digit_char(cursor[1])) {
    return false;
  }
  uint64_t height = text_parse_u64(cursor + 1, &cursor, 10);
  int32_t pixel_format = VIDEO_PIXEL_FORMAT_ANY;
  uint64_t depth = 0;
  if (*cursor == '-') {
    ++cursor;
    if (has_prefix(cursor, "rgb")) {
      pixel_format = 0;
      cursor += 3;
    } else if (has_prefix(cursor, "bgr")) {
      pixel_format = 1;
      cursor += 3;
    } else if (is_digit_char(*cursor)) {
      depth = text_parse_u64(cursor, &cursor, 10);
    } else {
      return false;
    }
  }
  // "1024x768-32" arrives here with depth 32 and any pixel format; "1024x768-rgb8" fails because
  // '8' follows the suffix.
  if (!item_ends_at(cursor, next)) {
    return false;
  }
  video_request.kind = VIDEO_BY_RESOLUTION;
  video_request.width = static_cast<uint32_t>(width);
  video_request.height = static_cast<uint32_t>(height);
  video_request.pixel_format = pixel_format;
  video_request.depth = static_cast<uint8_t>(depth);
  return true;
}

bool parse_word_item(const char* item, const char* word, uint32_t kind, const char** next) {
  // The end check keeps "automatic" from passing as "auto".
  if (!has_prefix(item, word) || !item_ends_at(item + strlen(word), next)) {
    return false;
  }
  video_request.kind = kind;
  return true;
}

}  // namespace

void parse_video_option(const char* text) {
  while (*text != 0) {
    const char* next;
    if (parse_mode_item(text, &next) || parse_resolution_item(text, &next) ||
        parse_word_item(text, "auto", VIDEO_AUTO, &next) ||
        parse_word_item(text, "list", VIDEO_LIST, &next)) {
      text = next;
      continue;
    }
    // Skips past the next comma, so "foo,auto" resumes at "auto"; the NUL test comes first so that
    // text never steps beyond the terminator.
    while (*text != 0 && *text++ != ',') {
    }
  }
}
