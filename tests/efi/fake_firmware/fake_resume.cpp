#include "fake_resume.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "boot/resume_from_efi_stub.h"

namespace fake_firmware {
namespace {
jmp_buf* resume_target = nullptr;
resume_record* resume_result = nullptr;
}  // namespace

bool run_until_resume(const std::function<void()>& body, resume_record* resumed) {
  jmp_buf target;
  resume_target = &target;
  resume_result = resumed;
  if (setjmp(target) != 0) {
    resume_target = nullptr;
    return true;
  }
  body();
  resume_target = nullptr;
  return false;
}

}  // namespace fake_firmware

// The stub's frames that it leaves hold only plain values, so the jump back
// skips no destructor.
void resume_from_efi_stub(uint32_t kernel_address, const void* tree, uint32_t tree_size) {
  using namespace fake_firmware;
  if (resume_target == nullptr) {
    fprintf(stderr, "resume_from_efi_stub called outside run_until_resume\n");
    abort();
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(tree);
  *resume_result = {kernel_address, tree, tree_size, std::vector<uint8_t>(bytes, bytes + tree_size)};
  longjmp(*resume_target, 1);
}
