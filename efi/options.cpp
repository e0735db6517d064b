/*
 * Turns a kernel command line into the stub's option globals, log_threshold and the video request.
 * The line is first copied into a pool block, because splitting writes terminators into the text.
 * Each word is cut off in place and applied at once, so a later word can override an earlier one.
 * Names and values point into that block and must not be kept once it is freed.
 */
#include "efi/options.h"

#include "efi/string_routines.h"

#include "efi/console.h"
#include "efi/text.h"
#include "efi/uefi/system_table.h"
#include "efi/video_option.h"

uint8_t opt_noinitrd EFI_STUB_DATA = 0;
uint8_t opt_novamap EFI_STUB_DATA = 0;
uint8_t opt_disable_pci_dma EFI_STUB_DATA = 0;

namespace {
// The command line of the load options holds at most this many bytes.
constexpr uint32_t COMMAND_LINE_LIMIT = 1023;

// The checks run in this fixed order, whatever the order in the list: with both DMA items in one
// list, opt_disable_pci_dma ends at 0. Unknown items are ignored.
void apply_efi_items(const char* items) {
  if (comma_list_has_item(items, "novamap")) {
    opt_novamap = 1;
  }
  if (comma_list_has_item(items, "disable_early_pci_dma")) {
    opt_disable_pci_dma = 1;
  }
  if (comma_list_has_item(items, "no_disable_early_pci_dma")) {
    opt_disable_pci_dma = 0;
  }
  if (comma_list_has_item(items, "debug")) {
    log_threshold = 10;
  }
}

// Returns false at "--", which leaves the rest of the line to the kernel.
bool apply_option(const char* name, const char* value) {
  if (value == nullptr && strcmp(name, "--") == 0) {
    return false;
  }
  if (strcmp(name, "quiet") == 0) {
    log_threshold = 4;
  } else if (strcmp(name, "noinitrd") == 0) {
    opt_noinitrd = 1;
  } else if (strcmp(name, "efi") == 0 && value != nullptr) {
    apply_efi_items(value);
  } else if (strcmp(name, "video") == 0 && value != nullptr &&
             text_compare_bounded(value, "efifb:", 6) == 0) {
    parse_video_option(value + 6);
  }
  return true;
}
}  // namespace

EFI_STATUS apply_command_line_options(const char* line) {
  // A longer line is cut at the limit, perhaps inside a word; the extra byte allocated below holds
  // the terminator.
  size_t length = strnlen(line, COMMAND_LINE_LIMIT);
  char* copy = nullptr;
  EFI_STATUS status = firmware_system_table->BootServices->AllocatePool(
      EfiLoaderData, length + 1, reinterpret_cast<void**>(&copy));
  if (status != EFI_SUCCESS) {
    return status;
  }
  memcpy(copy, line, length);
  copy[length] = 0;

  char* cursor = skip_blank_chars(copy);
  while (*cursor != 0) {
    char* name;
    char* value;
    cursor = take_next_argument(cursor, &name, &value);
    if (!apply_option(name, value)) {
      break;
    }
  }
  firmware_system_table->BootServices->FreePool(copy);
  return EFI_SUCCESS;
}

char* take_next_argument(char* cursor, char** name, char** value) {
  bool in_quotes = false;
  bool opened_with_quote = false;
  if (*cursor == '"') {
    ++cursor;
    in_quotes = true;
    opened_with_quote = true;
  }

  size_t end = 0;
  size_t equals = 0;  // 0: no split (a '=' at the first place never splits)
  // Each quote toggles in_quotes, so blanks between quotes stay in the word. Only the first '='
  // splits: a=b=c gives the name a and the value b=c.
  for (; cursor[end] != 0; ++end) {
    char c = cursor[end];
    if (is_blank_char(c) && !in_quotes) {
      break;
    }
    if (c == '=' && equals == 0) {
      equals = end;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
    }
  }

  *name = cursor;
  *value = nullptr;
  if (equals != 0) {
    cursor[equals] = 0;
    *value = cursor + equals + 1;
    if (**value == '"') {
      ++*value;
      if (cursor[end - 1] == '"') {
        cursor[end - 1] = 0;
      }
    }
  }
  // A lone quote at the line's end leaves end at 0, and cursor[end - 1] would then lie before the
  // word.
  if (opened_with_quote && end > 0 && cursor[end - 1] == '"') {
    cursor[end - 1] = 0;
  }

  char* next = cursor + end;
  // At the line's end the pointer stays on the terminator, which stops the caller's loop.
  if (*next != 0) {
    *next++ = 0;
  }
  return skip_blank_chars(next);
}

bool comma_list_has_item(const char* list, const char* item) {
  uint32_t item_length = static_cast<uint32_t>(strlen(item));
  const char* element = list;
  while (*element != 0) {
    // The byte after the match must close the element, so "debugger" does not count as "debug".
    if (text_compare_bounded(element, item, item_length) == 0 &&
        (element[item_length] == ',' || element[item_length] == 0)) {
      return true;
    }
    while (*element != 0 && *element++ != ',') {
    }
  }
  return false;
}
