// The x86-32 back end (linux32, windows32, freestanding-32): the code-generator
// context that every x86-32 code generator of one build shares, the instruction
// encoders they write machine code with, the runtime routines written as
// machine code, the start-up code, and the ELF32, PE32 and freestanding-image
// writers.
//
// Every code position, data offset, address and constant is a 64-bit (or
// exactly sized) value, so that the 32-bit and the 64-bit hosts write the same
// bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/bytebuf.h"
#include "base/hash.h"
#include "codegen/build_record.h"
#include "codegen/gen_tables.h"
#include "codegen/stmt_walk.h"

struct Decl;
struct ImageProgram;
struct TargetBuild;
struct TargetHooks;
struct DeclList;
struct ExprNode;
struct TypeRef;

// ---- registers and condition codes -----------------------------------------------

// The x86 encoding numbers, in ModRM fields and arguments alike; xmm0 and xmm1
// are 0 and 1 in the SSE forms.
enum X86Reg : int32_t {
    X86_EAX = 0, X86_ECX = 1, X86_EDX = 2, X86_EBX = 3, X86_ESP = 4, X86_EBP = 5, X86_ESI = 6, X86_EDI = 7,
};

// Condition codes of jcc (0F 80+cc) and setcc (0F 90+cc); cc ^ 1 is the
// opposite condition.
enum X86Cond : int32_t {
    X86_CC_O = 0, X86_CC_NO = 1, X86_CC_B = 2, X86_CC_AE = 3, X86_CC_E = 4, X86_CC_NE = 5, X86_CC_BE = 6,
    X86_CC_A = 7, X86_CC_S = 8, X86_CC_NS = 9, X86_CC_P = 10, X86_CC_NP = 11, X86_CC_L = 12, X86_CC_GE = 13,
    X86_CC_LE = 14, X86_CC_G = 15,
};

// ---- data offsets and fixup values ----------------------------------------------

// Data-fixup values with a meaning of their own: the first byte after the data
// section, and (freestanding only) stack_area + (value - X86_STACK_AREA_BASE).
constexpr int64_t X86_DATA_END = 0x3FFFFFFF;
constexpr int64_t X86_STACK_AREA_BASE = 0x40000000;

// The operating-system area: the OS kind (0 Linux, 1 Windows, 2 freestanding)
// and, at +64, the argument table (Linux) or the command line (Windows).
constexpr int32_t X86_OS_KIND = 0;
constexpr int32_t X86_OS_ARGS = 64;
constexpr uint64_t X86_OS_DATA_SIZE = 120;

// The RuntimeBlock as x86-32 code sees it (64-bit words, low halves written):
// the call depth, the top-level line, the release flag, then the call-chain
// record of depth d (1 to 257) at X86_BLOCK_RECORDS + 16 * (d - 1), each the
// frame name's address and the current line.
constexpr int32_t X86_BLOCK_DEPTH = 0;
constexpr int32_t X86_BLOCK_TOP_LINE = 8;
constexpr int32_t X86_BLOCK_RELEASE = 16;
constexpr int32_t X86_BLOCK_RECORDS = 24;
constexpr int32_t X86_BLOCK_LAST_RECORD = 257;
constexpr uint64_t X86_BLOCK_SIZE = 4136;

// The KERNEL32.dll imports of every Windows program: the first ten of the
// shared list, as imports 0 to 9.
enum X86Kernel32Import : int32_t {
    X86_IMPORT_GET_STD_HANDLE = 0, X86_IMPORT_WRITE_FILE = 1, X86_IMPORT_EXIT_PROCESS = 2,
    X86_IMPORT_VIRTUAL_ALLOC = 3, X86_IMPORT_VIRTUAL_FREE = 4, X86_IMPORT_ADD_VECTORED_HANDLER = 5,
    X86_IMPORT_READ_FILE = 6, X86_IMPORT_CREATE_FILE = 7, X86_IMPORT_CLOSE_HANDLE = 8,
    X86_IMPORT_GET_COMMAND_LINE = 9, X86_KERNEL32_IMPORT_COUNT = 10,
};

// ---- variables of the tree tier -----------------------------------------------------

// One global, parameter or local.
struct LocalSlot {
    const char* name;     // borrowed from the tree, or a fixed text such as " frame"
    TypeRef* type;        // borrowed; none for " frame"
    uint8_t global;       // 1: offset is a data offset; 0: an ebp displacement
    int32_t offset;
    int32_t words;        // 8-byte slots
    ExprNode* constant;   // the literal bound to an inlined parameter (owned by the inliner), or none
};

// Grows to (count + 5) * 2 entries.
struct LocalSlotList {
    LocalSlot* items;
    uint64_t count;
    uint64_t capacity;
};

// ---- the context of one build ------------------------------------------------------

// One per build, on the builder's stack: zeroed at the start, everything it
// owns freed by x86_gen_free.
struct X86Gen : BuildRecord {
    uint8_t windows;
    uint8_t freestanding;
    uint64_t boot_values;     // data offset of the 16 boot bytes
    uint32_t stack_area;      // freestanding: the stack area's address, set just before the fixups

    // Fields of four zero bytes to fill once the load addresses are known.
    FixupList data_fixups;      // absolute address of a data offset (X86_DATA_END, X86_STACK_AREA_BASE + n)
    FixupList code_fixups;      // absolute address of a code offset
    FixupList call_fixups;      // rel32 to own function n
    FixupList callback_fixups;  // absolute address of own function n's C-callable entry
    FixupList import_fixups;    // absolute address of import n's slot

    // The function being compiled.
    LocalSlotList slots;         // the globals first, then the function's
    U64Vec scopes;               // saved slot counts
    int32_t frame_words;
    uint64_t frame_size_pos;     // the prologue's imm32 of the frame size
    TypeRef* result_type;
    uint64_t result_area;        // data offset of the function's aggregate-result area
    uint8_t internal_fn;         // its name begins with "__"
    int32_t frame_record;        // ebp offset of the FrameRecord address, 0 none
    uint64_t global_count;       // how many of slots are globals

    // Tree-tier state.
    uint64_t slot_base;
    int32_t inline_depth;
    int32_t fn_line;
    uint8_t in_body;
    uint8_t* inline_state;       // per own function (plus one): 0 not judged, 1 no, 2 yes
    StmtWalkState walk;          // the open loops, labels and gotos of the statement walk

    // Data offsets of the fixed data.
    uint64_t os_data;
    uint64_t block;
    uint64_t stack_limit;
    uint64_t two64;
    uint64_t fpu_truncate;
    uint64_t scratch;


};

// ---- the context's services (x86_gen.cpp, x86_fixups.cpp) -------------------------

// Records the first error of the build (later calls do nothing): error_text becomes
// "%d:%d: %s" for a line above 0, else the message alone; the build report gets
// cur_file, the place and the message. Sets failed.
void x86_error(X86Gen* gen, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The import index of (library, symbol), both compared exactly: the old one,
// or a new one appended. The texts are borrowed.
int32_t x86_import(X86Gen* gen, const char* library, const char* symbol);
// The index of the first own function of that name, or -1.
int32_t x86_function_index(X86Gen* gen, const char* name);
// Patches every fixup field once the code is at code_address and the data at
// data_address; import_slots[n] is the absolute address of import n's slot
// (null when there are no imports). Order: calls, callbacks, data, code,
// imports. A field outside the code, or an index that names nothing, is
// skipped.
void x86_apply_fixups(X86Gen* gen, uint64_t code_address, uint64_t data_address, const uint32_t* import_slots);
// Frees everything the context owns and leaves it zeroed.
void x86_gen_free(X86Gen* gen);

// ---- instruction encoders (x86_encode.cpp) ---------------------------------------
//
// Each appends one instruction or one fixed sequence to gen->code; imm32 and
// rel32 are little-endian. A fixup emitter records its field at the current
// code length and appends four zero bytes.

// C0 + reg*8 + rm.
void x86_emit_modrm_rr(X86Gen* gen, int32_t reg, int32_t rm);
// opcode, C0 + reg*8 + rm.
void x86_emit_op_rr(X86Gen* gen, int32_t opcode, int32_t rm, int32_t reg);
// mov destination, source (89 /r).
void x86_emit_mov_rr(X86Gen* gen, int32_t destination, int32_t source);
// xor r, r.
void x86_emit_zero_reg(X86Gen* gen, int32_t r);
// [prefix] 0F opcode, C0 + reg*8 + rm; prefix 0 for none.
void x86_emit_op0f_rr(X86Gen* gen, int32_t prefix, int32_t opcode, int32_t reg, int32_t rm);
// mov r, imm32 (B8+r); keeps the flags.
void x86_emit_mov_imm32(X86Gen* gen, int32_t r, uint32_t value);
// xor r, r for 0 (the flags change), else mov r, imm32.
void x86_emit_load_imm(X86Gen* gen, int32_t r, uint32_t value);
// 81 /n r, imm32: n 0 add, 1 or, 4 and, 5 sub, 6 xor, 7 cmp.
void x86_emit_alu_imm(X86Gen* gen, int32_t n, int32_t r, uint32_t value);
void x86_emit_sub_esp(X86Gen* gen, uint32_t value);
void x86_emit_add_esp(X86Gen* gen, uint32_t value);
// r = r * factor for eax or ecx: nothing for 1, the imm8 form for -128..127,
// else the imm32 form.
void x86_emit_mul_imm(X86Gen* gen, int32_t r, int32_t factor);
// push edx; push eax.
void x86_emit_push_pair(X86Gen* gen);
// edx:eax = -edx:eax.
void x86_emit_neg64(X86Gen* gen);
// ecx:ebx = -ecx:ebx.
void x86_emit_neg64_ecx_ebx(X86Gen* gen);
// setcc al; movzx eax, al.
void x86_emit_setcc(X86Gen* gen, int32_t cc);
// Re-extends eax from al or ax for an integer narrower than 32 bits; nothing
// otherwise.
void x86_emit_normalize_eax(X86Gen* gen, IntInfo info);
// edx = the high word of the value in eax: cdq for a signed integer narrower
// than 64 bits, 0 for unsigned ones and non-integers, nothing for 64 bits.
void x86_emit_extend_edx(X86Gen* gen, IntInfo info);
// ModRM (and SIB and displacement) of [base + displacement] with reg in the
// reg field: mod 00 without a displacement (never for ebp), a byte for
// -128..127, else four bytes; esp as a base adds the SIB byte 24.
void x86_emit_modrm_mem(X86Gen* gen, int32_t reg, int32_t base, int32_t displacement);
// mov r, [base + displacement].
void x86_emit_load32(X86Gen* gen, int32_t r, int32_t base, int32_t displacement);
// r = the width-bit value at [base + displacement], zero- or sign-extended;
// widths other than 8 and 16 load 32 bits.
void x86_emit_load_ext(X86Gen* gen, int32_t r, int32_t width, bool is_signed, int32_t base, int32_t displacement);
// [base + displacement] = al, ax or (any other width) eax.
void x86_emit_store_width(X86Gen* gen, int32_t width, int32_t base, int32_t displacement);
// ecx = n; rep movsb (from [esi] to [edi]).
void x86_emit_copy_bytes(X86Gen* gen, uint32_t n);
// xmm0 = the f64 in edx:eax, through the stack.
void x86_emit_pair_to_xmm0(X86Gen* gen);
// edx:eax = the f64 in xmm0, through the stack.
void x86_emit_xmm0_to_pair(X86Gen* gen);
// fnstcw [scratch]; fldcw [fpu_truncate]: the x87 rounds toward zero.
void x86_emit_fpu_truncate(X86Gen* gen);
// jcc rel32 with a zero field; the field's position.
uint64_t x86_emit_jcc(X86Gen* gen, int32_t cc);
// jcc over the mov edi, 1 that follows it.
void x86_emit_jcc_over_mov_edi_1(X86Gen* gen, int32_t cc);
// jmp rel32 to a known position.
void x86_emit_jmp_to(X86Gen* gen, uint64_t target);
// Points the rel32 field at position at the current end of the code.
void x86_patch_rel32_here(X86Gen* gen, uint64_t position);
// The same for every position of the list, which is then freed and emptied.
void x86_patch_list_here(X86Gen* gen, U64Vec* list);
// call rel32 to a runtime routine already emitted; offset 0 (not emitted yet)
// emits nothing and records "internal error: a runtime routine was called
// before it was emitted".
void x86_emit_call_runtime(X86Gen* gen, uint64_t offset);
// call rel32 to own function index, through a call fixup.
void x86_emit_call_function(X86Gen* gen, int64_t index);
// Four-byte fields with a fixup: the absolute address of a data offset, of a
// code offset, of import index's slot, of own function index's C-callable
// entry.
void x86_add_data_fixup(X86Gen* gen, int64_t data_offset);
void x86_add_code_fixup(X86Gen* gen, uint64_t code_offset);
void x86_add_import_fixup(X86Gen* gen, int64_t import_index);
void x86_add_callback_fixup(X86Gen* gen, int64_t function_index);

// ---- the runtime routines (x86_runtime.cpp, x86_runtime_os.cpp, x86_runtime_arith.cpp) ----

// Emits the INT3 at code offset 0 and every runtime routine of the target,
// each after the routines it calls, and sets their slots; places the
// runtime's texts in the data section. Reads windows, freestanding,
// exit_import, the own functions (system_write, system_exit, system_alloc,
// system_free, __rt.chain and __rt.heap_alloc, __rt.heap_free and
// __rt.heap_realloc, each only when reached) and the fixed data offsets. Call
// it on a fresh code buffer, before any function.
void x86_emit_runtime(X86Gen* gen);
// One number-printing routine: edx:eax in decimal on standard output with a
// newline, or on standard error without one.
void x86_emit_int_to_text(X86Gen* gen, bool is_signed, bool to_stdout);

// ---- start-up code (x86_startup.cpp) ---------------------------------------------

// The start-up code of the target, the program's entry (its code offset is
// returned): the x87 control word, the argument table (Linux) or command line
// (Windows), the release flag and OS kind, the stack limit, the crash
// handler; a freestanding program also gets its stack and, in ring 0, its FPU
// and SSE. Appends its own data words first. The top-level code follows it.
uint64_t x86_emit_startup(X86Gen* gen);

// ---- the program around the functions (x86_program.cpp) ---------------------------

// The first steps of a build: the context zeroed and filled from the build's
// target and settings and the program (the build report cleared), the
// own-function table, the fixed data, the KERNEL32 imports of a Windows
// program, the C library's exit, the reachable functions, and the runtime
// routines.
void x86_program_begin(X86Gen* gen, DeclList* program, const TargetBuild* build);
// The same steps as hooks of the program builder (codegen/program_builder.h):
// the back end's tables forgotten, a zeroed context for the build's target,
// the fixed data with the imports, and the imports the build report counts.
void x86_program_clean_start();
BuildRecord* x86_program_make(const TargetBuild* build);
void x86_program_lay_out(BuildRecord* gen);
int64_t x86_program_imports(const BuildRecord* gen);
// The build report's sizes and counts (imports: the program's own only).
void x86_program_report(X86Gen* gen);
// Writes the file with the target's writer: 0, or 2 with "could not write
// '%s'" in msg.
int x86_program_write(X86Gen* gen, const char* path, uint64_t entry_offset, char* msg, size_t msg_size);
// The writer alone: false when the file cannot be written.
bool x86_program_write_file(BuildRecord* gen, const char* path, uint64_t entry_offset, const TargetBuild* build);

// ---- writers (image/elf32.h, image/pe64.h) ----------------------------------------

// The build as the executable writers take it (image/image.h), with the entry
// at entry_offset. Its resolve step sets stack_area (freestanding) and calls
// x86_apply_fixups with the absolute address of each import's slot.
void x86_image_program(X86Gen* gen, uint64_t entry_offset, ImageProgram* out);

// The back end's steps for the program builder (x86_build.cpp): the globals
// and every reached function by the tree tier, x86_emit_startup, the
// top-level code and the call of main, the C-callable entries.
extern const TargetHooks x86_target_hooks;

