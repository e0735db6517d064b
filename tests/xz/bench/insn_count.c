/* A QEMU TCG plugin that counts the guest instructions a program executes.
 *
 *   qemu-arm -plugin libinsn_count.so,total=FILE[,pcs=FILE] PROGRAM ARGS...
 *
 * total=FILE receives one line, the number of executed instructions.
 * pcs=FILE, when given, receives one line per executed instruction address,
 * "address count" in hexadecimal and decimal, sorted by address: a profile.
 *
 * Each translation block gets a counter that the generated code increments
 * inline on every execution; at exit a block contributes its execution count
 * times its instruction count. Inline counting costs no helper call, and the
 * result does not depend on the machine's load.
 *
 * Debian's QEMU ships no plugin header, so the few entry points used here are
 * declared below as the plugin interface (version 1, QEMU 7.2) defines them. */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct {
  const char* target_name;
  struct {
    int min;
    int cur;
  } version;
  bool system_emulation;
  union {
    struct {
      int smp_vcpus;
      int max_vcpus;
    } system;
  };
} qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           void (*callback)(qemu_plugin_id_t, struct qemu_plugin_tb*));
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op,
                                              void* counter, uint64_t increment);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*callback)(qemu_plugin_id_t, void*),
                                    void* data);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t index);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);

PLUGIN_EXPORT int qemu_plugin_version = 1;

struct block_counter {
  uint64_t executions;
  uint32_t instruction_count;
  uint64_t* addresses; /* only when a profile is asked for */
  struct block_counter* next;
};

struct address_count {
  uint64_t address;
  uint64_t count;
};

static struct block_counter* blocks;
static const char* total_path;
static const char* profile_path;

static void on_block_translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  struct block_counter* block = calloc(1, sizeof *block);
  if (block == NULL) abort();
  block->instruction_count = (uint32_t)qemu_plugin_tb_n_insns(tb);
  if (profile_path != NULL && block->instruction_count > 0) {
    block->addresses = malloc(block->instruction_count * sizeof *block->addresses);
    if (block->addresses == NULL) abort();
    for (uint32_t i = 0; i < block->instruction_count; ++i)
      block->addresses[i] = qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i));
  }
  block->next = blocks;
  blocks = block;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &block->executions, 1);
}

static int by_address(const void* a, const void* b) {
  uint64_t x = ((const struct address_count*)a)->address;
  uint64_t y = ((const struct address_count*)b)->address;
  return x < y ? -1 : x > y;
}

static void write_profile(FILE* out) {
  size_t entries = 0;
  for (struct block_counter* block = blocks; block != NULL; block = block->next)
    if (block->executions != 0) entries += block->instruction_count;
  struct address_count* counts = malloc((entries ? entries : 1) * sizeof *counts);
  if (counts == NULL) abort();
  size_t n = 0;
  for (struct block_counter* block = blocks; block != NULL; block = block->next) {
    if (block->executions == 0) continue;
    for (uint32_t i = 0; i < block->instruction_count; ++i)
      counts[n++] = (struct address_count){block->addresses[i], block->executions};
  }
  qsort(counts, n, sizeof *counts, by_address);
  /* A block translated more than once shows its addresses more than once. */
  for (size_t i = 0; i < n;) {
    uint64_t sum = 0;
    size_t j = i;
    for (; j < n && counts[j].address == counts[i].address; ++j) sum += counts[j].count;
    fprintf(out, "%" PRIx64 " %" PRIu64 "\n", counts[i].address, sum);
    i = j;
  }
  free(counts);
}

static void on_program_exit(qemu_plugin_id_t id, void* data) {
  (void)id;
  (void)data;
  uint64_t total = 0;
  for (struct block_counter* block = blocks; block != NULL; block = block->next)
    total += block->executions * block->instruction_count;
  FILE* out = fopen(total_path, "w");
  if (out == NULL) abort();
  fprintf(out, "%" PRIu64 "\n", total);
  fclose(out);
  if (profile_path != NULL) {
    out = fopen(profile_path, "w");
    if (out == NULL) abort();
    write_profile(out);
    fclose(out);
  }
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                      char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "total=", 6) == 0) total_path = argv[i] + 6;
    else if (strncmp(argv[i], "pcs=", 4) == 0) profile_path = argv[i] + 4;
    else {
      fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  if (total_path == NULL) {
    fprintf(stderr, "insn_count: total=FILE is required\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_block_translated);
  qemu_plugin_register_atexit_cb(id, on_program_exit, NULL);
  return 0;
}
